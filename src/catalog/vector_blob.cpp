/*
 * Converts vectors to and from blobs whose bytes are the same on every host: a little-endian
 * machine copies the memory whole, any other shifts each float's bits into place.
 */
#include "catalog/vector_blob.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/error.h"

namespace ondalux::catalog {
std::string EncodeVector(std::span<const float> v) {
  std::string blob(v.size() * 4, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(blob.data(), v.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto bits = std::bit_cast<uint32_t>(v[i]);
      for (int k = 0; k < 4; ++k) blob[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
  }
  return blob;
}

void DecodeVectorInto(std::string_view blob, std::span<float> out) {
  if (blob.size() != out.size() * 4) throw common::Error(kInvalidVectorSize);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), blob.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint32_t bits = 0;
      // Going from the last byte down leaves byte 0 lowest: 00 00 80 3F becomes 0x3F800000, which
      // is 1.0.
      for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(blob[i * 4 + k]);
      out[i] = std::bit_cast<float>(bits);
    }
  }
}

std::vector<float> DecodeVector(std::string_view blob, std::size_t dimension) {
  // Checked here too, so that a mismatched blob is refused before the vector is allocated.
  if (blob.size() != dimension * 4) throw common::Error(kInvalidVectorSize);
  std::vector<float> v(dimension);
  DecodeVectorInto(blob, v);
  return v;
}

}  // namespace ondalux::catalog
