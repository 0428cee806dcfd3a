#pragma once
// The active space's vectors kept in memory as one matrix of unit rows, so that ranking the whole
// library reads no blob from the catalog. The matrix follows every write of an embeddings row
// made on the catalog's connection (whoever makes it, cascades included): the connection notes
// the photo ids it touches, and the next reader re-reads those rows before it looks.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/filters.h"
#include "catalog/part.h"

namespace SQLite {
class Database;
}

namespace ondalux::catalog {

/// The photo behind one row of the matrix.
struct PhotoKey {
  std::string ID;
  std::string Name;  // the photo's file name
};

/// A read-only look at the loaded matrix: Rows unit vectors of Dimension floats, one per photo
/// with a usable vector in Space, in no particular order.
struct VectorView {
  const std::string& Space;
  std::size_t Dimension;
  std::size_t Rows;
  const float* Data;  // Rows × Dimension, row after row
  /// The photo of each row. Holding the pointer keeps this list as it is now after the callback
  /// returns (later changes copy it first), so a ranking may refer to rows by number.
  std::shared_ptr<const std::vector<PhotoKey>> Keys;
  /// Photos whose stored vector in Space cannot be used, by id (ascending), with the reason:
  /// "invalid embedding size" or "invalid embedding norm".
  const std::map<std::string, std::string>& Invalid;
  const std::unordered_map<std::string, std::size_t>& RowOf;  // photo id -> row

  std::span<const float> row(std::size_t i) const { return {Data + i * Dimension, Dimension}; }
};

class VectorSpaceStore : protected StorePart {
public:
  ~VectorSpaceStore();

  /// Runs F with the matrix of SPACE (vectors of DIMENSION floats), current with the catalog and
  /// held against changes while F runs. Reads the whole space the first time, and again when
  /// another space or dimension is asked for; afterwards only the rows written since. Throws
  /// common::Cancelled and catalog errors; the matrix is then read again on the next call.
  void WithVectors(const Context& ctx, const std::string& space, std::size_t dimension,
                   const std::function<void(const VectorView&)>& f);
  /// Frees the matrix; the next WithVectors reads its space again.
  void DropVectors();
  /// Bytes the matrix holds for its rows (its capacity), for memory checks.
  std::size_t VectorBytes() const;

  /// The ids of the photos FILTER selects (its order, offset and limit ignored), or nothing when
  /// it selects every photo.
  std::optional<std::vector<std::string>> SelectedIDs(const Context& ctx, const Filter& filter);

protected:
  explicit VectorSpaceStore(Connection& connection);

private:
  struct Matrix;
  static void fill(const Context& ctx, SQLite::Database& db, Matrix& m);
  friend void noteVectorChange(VectorSpaceStore& store, std::string id);

  void note(std::string id);
  bool stale();
  void reload(const Context& ctx);
  void refresh(const Context& ctx);

  mutable std::shared_mutex matrixMu_;
  std::unique_ptr<Matrix> matrix_;        // matrixMu_
  std::atomic<std::size_t> rowsHint_{0};  // the matrix's rows, for a writer that may not lock it

  // Filled by the connection while it writes, emptied by refresh.
  std::mutex changesMu_;
  bool tracking_ = false;                    // changesMu_: a matrix is loaded
  bool overflow_ = false;                    // changesMu_: so much changed that reading everything is cheaper
  std::unordered_set<std::string> changes_;  // changesMu_
};

}  // namespace ondalux::catalog
