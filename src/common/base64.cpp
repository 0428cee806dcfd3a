/*
 * Turns bytes into padded base64 text and back. Encoding maps three bytes at a time to four
 * characters and pads the one or two bytes left after the loop. Decoding gathers six bits per
 * character in an accumulator and writes three bytes whenever four characters are in. A padded
 * group ends the text, so it is finished, and the rest of the input checked, inside the loop.
 */
#include "common/base64.h"

#include <cstdint>

namespace ondalux::common {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    // The remaining bytes take the same high positions as in a full group, with zero bits below:
    // "M" gives "TQ==".
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view in, Base64Rules rules, size_t* badAt) {
  auto fail = [&](size_t at) -> std::optional<std::string> {
    if (badAt) *badAt = at;
    return std::nullopt;
  };
  auto lineBreak = [&](char c) { return rules.SkipLineBreaks && (c == '\r' || c == '\n'); };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  int padding = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (lineBreak(ch)) continue;
    int v = sextet(ch);
    // One character carries only 6 bits, less than a byte, so '=' before the second character of a
    // group falls through to the failure below.
    if (v < 0 && ch == '=' && have >= 2) {
      ++padding;
      if (++have < 4) continue;
      // Two padding characters leave 4 bits beyond the last byte, one leaves 2: both zero.
      if (rules.RefuseStrayBits && (acc & (padding == 2 ? 0xF : 0x3)) != 0) return fail(i);
      // Two '=' leave 12 bits in acc, one leaves 18. For "TQ==" acc is 19 * 64 + 16 = 1232, and
      // 1232 >> 4 is 77, the byte "M".
      out += char(padding == 2 ? (acc >> 4) : (acc >> 10));
      if (padding == 1) out += char((acc >> 2) & 0xFF);
      for (size_t k = i + 1; k < in.size(); ++k)
        if (!lineBreak(in[k])) return fail(k);  // nothing may follow the padding
      return out;
    }
    if (v < 0 || padding > 0) return fail(i);
    acc = (acc << 6) | uint32_t(v);
    if (++have == 4) {
      out += char(acc >> 16);
      out += char((acc >> 8) & 0xFF);
      out += char(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // The text stopped inside a group, as "TWE" or "TQ=" does.
  if (have != 0) return fail(in.size());
  return out;
}

}  // namespace ondalux::common
