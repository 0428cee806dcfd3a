#pragma once
// Stored embedding vectors: the record the readers return and the part that stores them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/filters.h"
#include "catalog/part.h"
#include "catalog/vector_blob.h"

namespace ondalux::catalog {

/// One photo's stored vector, as `Embeddings` and `EmbeddingBatch` return it.
/// `EmbeddingBatch` fills only ID and Data.
struct Embedding {
  std::string ID;        // photo id
  std::string Name;      // photo file name
  std::string Category;  // assigned category id, empty when none
  std::string Data;      // the vector blob
  std::string Digest;    // the photo's content digest
};

/// A ready photo as indexing sees it: the record without its metadata (what reading and
/// assigning it need) and whether an analysis failure is recorded for it in the space asked for.
struct IndexEntry {
  catalog::Photo Photo;
  bool FailureRecorded = false;
  int64_t Row = 0;  // where the photo's record is stored, for writing it back in storage order
};

/// What analysing one photo with a stored vector changes: its failure record in the space is
/// cleared (CLEAR_FAILURE) and its automatic category becomes CATEGORY (empty: none) at DISTANCE
/// (absent: none) unless it is assigned by hand by then (ASSIGN).
struct Analysis {
  std::string PhotoID;
  int64_t Row = 0;  // the IndexEntry's Row

  bool ClearFailure = false;
  bool Assign = false;
  std::string Category;
  std::optional<double> Distance;
};

/// The stored vectors, one per photo and labelled with its space, and the last failure to
/// compute one.
class EmbeddingStore : protected StorePart {
public:
  /// Returns the blob of PHOTOID in SPACE; throws NoRows when it has none there.
  std::string Embedding(const Context& ctx, const std::string& photoID, const std::string& space);
  /// Stores BLOB as the one embedding of PHOTOID, replacing its vector in any space.
  void PutEmbedding(const Context& ctx, const std::string& photoID, const std::string& space, const std::string& blob);
  /// Returns the embeddings in SPACE of the photos FILTER selects (its order, offset and limit
  /// are ignored), in ascending photo id order; with LIMIT at most that many of them, so a
  /// caller that refuses more than N asks for N + 1 and reads no further.
  std::vector<catalog::Embedding> Embeddings(const Context& ctx, const std::string& space, const Filter& filter,
                                             std::optional<int64_t> limit = std::nullopt);
  /// Returns up to LIMIT embeddings (ID and Data only) of SPACE with ids after AFTERID, ascending.
  std::vector<catalog::Embedding> EmbeddingBatch(const Context& ctx, const std::string& space,
                                                 const std::string& afterID, int limit);
  /// Returns up to LIMIT embeddings (ID and Data only) of SPACE in storage order, after the row
  /// AFTERROW, which is moved past the last one returned (start with 0). Reading in storage order
  /// keeps a pass over a large library sequential on disk.
  std::vector<catalog::Embedding> EmbeddingRows(const Context& ctx, const std::string& space, int64_t& afterRow,
                                                int limit);
  /// Withdraws automatic assignments made in another space and makes PACKID the active pack,
  /// in one transaction, writing only the photos it changes; on failure the catalog stays as
  /// it was.
  void SwitchSpace(const Context& ctx, const std::string& packID, const std::string& space);
  /// Returns (ready photos present in a source, how many of them have an embedding in SPACE).
  std::pair<int64_t, int64_t> IndexCoverage(const Context& ctx, const std::string& space);
  /// Records PROBLEM as the photo's last analysis failure in SPACE; an empty PROBLEM clears
  /// the record only when it was made in that same SPACE.
  void SetAnalysisFailure(const Context& ctx, const std::string& photoID, const std::string& space,
                          const std::string& problem);
  /// Every photo with status "ready", in storage order (a sequential read of the table), with
  /// whether it has an analysis failure recorded in SPACE. The metadata is left empty.
  std::vector<IndexEntry> IndexEntries(const Context& ctx, const std::string& space);
  /// Writes every one of ANALYSES made in SPACE in one transaction, in storage order: the
  /// failure records made in SPACE are cleared and the automatic assignments of photos still not
  /// assigned by hand are written; photos that are gone are passed over.
  void SaveAnalyses(const Context& ctx, const std::string& space, std::vector<Analysis> analyses);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
