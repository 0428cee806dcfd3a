#pragma once
// Groups of near-duplicate photos: exact pairwise comparison of their unit embeddings.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/duplicate_reviews.h"
#include "catalog/embeddings.h"
#include "common/context.h"

namespace ondalux::library {

/// The most embeddings one scan compares; the comparison is exact and quadratic.
inline constexpr std::size_t kDuplicateLimit = 20000;
inline constexpr const char* kChoosePreset = "choose one of the duplicate distance presets";
inline constexpr const char* kNarrowSelection =
    "narrow the selection to at most 20,000 indexed photos for exact comparison";

/// JSON: {"photos", "span", "key", "review"}, the review left out when none.
struct DuplicateGroup {
  std::vector<std::string> Photos;  // ascending photo id, at least two
  double Span = 0;                  // largest distance between any two members
  std::string Key;                  // catalog::DuplicateKey of the members
  std::optional<catalog::DuplicateDecision> Review;
};

void to_json(nlohmann::ordered_json& j, const DuplicateGroup& g);

/// True for exactly 0.08, 0.12 and 0.18.
bool DuplicatePreset(double preset);

/// Unit-length vectors in rows of a zero-padded matrix, the form the pair scan reads.
class UnitMatrix {
public:
  /// Normalises each of VECTORS (DIMENSION floats after another). Throws "invalid embedding
  /// norm" for a zero or non-finite one.
  UnitMatrix(const std::vector<std::vector<float>>& vectors, std::size_t dimension);
  /// ROWS vectors that FILL(i, row) writes into their rows, normalised in place: nothing but
  /// the matrix is held. Throws what FILL throws, or "invalid embedding norm".
  UnitMatrix(std::size_t rows, std::size_t dimension, const std::function<void(std::size_t, std::span<float>)>& fill);
  std::size_t rows() const { return rows_; }
  std::size_t dimension() const { return dimension_; }
  std::size_t stride() const { return stride_; }
  std::size_t paddedRows() const { return padded_; }
  const float* row(std::size_t i) const { return data_.get() + i * stride_; }

private:
  struct Free {
    void operator()(float* p) const;
  };
  std::size_t rows_, dimension_, stride_, padded_;
  std::unique_ptr<float[], Free> data_;
};

/// Every pair (i, j), i < j, of M's rows whose distance (dot product in double) is strictly
/// below PRESET, sorted; the same whatever THREADS is (0: every usable processor). PORTABLE
/// uses the code for processors without AVX2 on any processor. Throws Cancelled when CTX is.
std::vector<std::pair<uint32_t, uint32_t>> ClosePairs(const common::Context& ctx, const UnitMatrix& m, double preset,
                                                      int threads = 0, bool portable = false);

/// The groups of EMBEDDINGS (in ascending photo id order) at PRESET: the connected components,
/// two or more photos each, of the relation "distance strictly below PRESET", so a chain of
/// photos each close to the next is one group even when its ends are farther apart. Groups come
/// in the order of their first member, without reviews. Throws kChoosePreset, kNarrowSelection,
/// "invalid embedding size" (a blob that is not DIMENSION floats), "invalid embedding norm" or
/// Cancelled; nothing is returned then.
std::vector<DuplicateGroup> Duplicates(const common::Context& ctx, const std::vector<catalog::Embedding>& embeddings,
                                       std::size_t dimension, double preset, int threads = 0);

}  // namespace ondalux::library
