#pragma once
// The blob format of a stored vector, shared by the embedding part, the vector space and the
// callers that encode or decode vectors.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondalux::catalog {

inline constexpr const char* kInvalidVectorSize = "invalid embedding size";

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
