#pragma once
// Bounds-checked reads of fixed-width integers from untrusted bytes. Offsets are 64-bit so that
// offset + length can never wrap.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace ondalux::media::bytes {

inline bool has(std::string_view b, uint64_t pos, uint64_t n) { return pos <= b.size() && n <= b.size() - pos; }

inline uint8_t u8(std::string_view b, uint64_t pos) { return static_cast<uint8_t>(b[pos]); }

inline uint16_t be16(std::string_view b, uint64_t pos) {
  return static_cast<uint16_t>(u8(b, pos) << 8 | u8(b, pos + 1));
}
inline uint32_t be32(std::string_view b, uint64_t pos) {
  return static_cast<uint32_t>(be16(b, pos)) << 16 | be16(b, pos + 2);
}
inline uint16_t le16(std::string_view b, uint64_t pos) {
  return static_cast<uint16_t>(u8(b, pos) | u8(b, pos + 1) << 8);
}
inline uint32_t le32(std::string_view b, uint64_t pos) {
  return static_cast<uint32_t>(le16(b, pos)) | static_cast<uint32_t>(le16(b, pos + 2)) << 16;
}

/// True when B holds TEXT at POS.
inline bool at(std::string_view b, uint64_t pos, std::string_view text) {
  return has(b, pos, text.size()) && b.substr(pos, text.size()) == text;
}

}  // namespace ondalux::media::bytes
