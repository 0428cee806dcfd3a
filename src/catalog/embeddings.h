#pragma once
// Stored embedding vectors: the record the readers return and the blob format of a vector.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// Returns the blob of V: its elements in order as little-endian IEEE 754 32-bit floats,
/// no header. Never throws.
std::string EncodeVector(std::span<const float> v);

/// Returns the vector stored in BLOB. Throws common::Error "invalid embedding size" unless the
/// blob is exactly 4 × DIMENSION bytes.
std::vector<float> DecodeVector(std::string_view blob, std::size_t dimension);

/// Decodes BLOB into OUT (which must hold exactly blob.size() / 4 elements) without allocating.
/// Throws common::Error "invalid embedding size" when the sizes do not agree.
void DecodeVectorInto(std::string_view blob, std::span<float> out);

}  // namespace ondalux::catalog
