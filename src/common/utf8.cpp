/*
 * One decoder decides which sequences are well formed, and checking and replacing both walk a text
 * by the lengths it returns. At length 0 validUTF8 stops and replaceInvalidUTF8 steps one byte, so
 * neither loop can stand still.
 */
#include "common/utf8.h"

namespace ondalux::common {

// The ranges of Unicode's table 3-7, the same the JSON library accepts.
UTF8Char decodeUTF8At(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  auto tail = [&](size_t k, unsigned char lo, unsigned char hi) {
    return i + k < text.size() && at(k) >= lo && at(k) <= hi;
  };
  auto bits = [&](size_t k) { return static_cast<char32_t>(at(k) & 0x3f); };
  const unsigned char b = at(0);
  if (b < 0x80) return {b, 1};
  if (b >= 0xc2 && b <= 0xdf) {
    if (!tail(1, 0x80, 0xbf)) return {};
    // For c3 a9 this is 0x03 << 6 | 0x29 = 0xe9, U+00E9.
    return {static_cast<char32_t>(b & 0x1f) << 6 | bits(1), 2};
  }
  if (b >= 0xe0 && b <= 0xef) {
    // After e0 a second byte below a0 would be an overlong form; after ed one above 9f would be a
    // surrogate.
    const unsigned char lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    if (!tail(1, lo, hi) || !tail(2, 0x80, 0xbf)) return {};
    return {static_cast<char32_t>(b & 0x0f) << 12 | bits(1) << 6 | bits(2), 3};
  }
  if (b >= 0xf0 && b <= 0xf4) {
    // After f0 a second byte below 90 would be overlong; after f4 one above 8f would pass
    // U+10FFFF.
    const unsigned char lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
    if (!tail(1, lo, hi) || !tail(2, 0x80, 0xbf) || !tail(3, 0x80, 0xbf)) return {};
    return {static_cast<char32_t>(b & 0x07) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3), 4};
  }
  return {};
}

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8SequenceAt(text, i);
    if (n == 0) {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace ondalux::common
