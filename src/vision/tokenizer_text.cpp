/*
 * Turns raw text into the forms the tokenizers need: composed, with character references resolved,
 * white space folded or letters lowered. The exported functions keep no state and, apart from the
 * shared encodeUTF8, do not call one another, so the caller decides which steps run and in what
 * order. The two that walk code points read through next and copy or re-encode what it yields,
 * while reference decoding looks only for '&' and copies all other bytes as they are.
 */
#include "vision/tokenizer_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/utf8.h"

namespace ondalux::vision {
namespace {

constexpr int32_t kReplacement = 0xFFFD;

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes the code point at TEXT[i] of text already known to be valid; returns its length.
std::size_t next(std::string_view text, std::size_t i, int32_t& cp) {
  // A length of 0 means nothing could be decoded here. Reporting one byte instead keeps the loops
  // of foldWhiteSpace and lowerCase moving; adding 0 to their index would never end.
  const common::UTF8Char c = common::decodeUTF8At(text, i);
  if (c.Length == 0) {
    cp = kReplacement;
    return 1;
  }
  cp = static_cast<int32_t>(c.CodePoint);
  return c.Length;
}

// The Unicode White_Space property.
bool isWhiteSpace(int32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Numeric references to these C1 controls denote the Windows-1252 characters instead.
int32_t windows1252(int32_t cp) {
  // Indexed by cp - 0x80, so "&#128;" reads entry 0 and gives 0x20AC. Entries equal to their own
  // code, such as 0x81, pass through unchanged.
  static constexpr int32_t table[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                        0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  return cp >= 0x80 && cp <= 0x9F ? table[cp - 0x80] : cp;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c <= '9') return c - '0';
  // Setting bit 0x20 maps 'A'-'F' onto 'a'-'f': 'B' (0x42) becomes 'b' (0x62), then 1 + 10 = 11.
  // The result only makes sense for characters isHex accepts.
  return (c | 0x20) - 'a' + 10;
}

// Matches one reference at the start of S (which begins with '&'); on success sets LEN to
// its length and CP to the character it denotes.
bool matchReference(std::string_view s, std::size_t& len, int32_t& cp) {
  static constexpr std::pair<std::string_view, int32_t> named[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, c] : named) {
    if (s.starts_with(name)) {
      len = name.size();
      cp = c;
      return true;
    }
  }
  // The shortest numeric form, "&#1;", has four characters, so this check also makes reading s[2]
  // valid.
  if (s.size() < 4 || s[1] != '#') return false;
  bool hex = s[2] == 'x' || s[2] == 'X';
  std::size_t i = hex ? 3 : 2;
  std::size_t digits = i;
  // Past 0x10FFFF the exact value no longer matters: it is replaced either way.
  int64_t value = 0;
  while (i < s.size() && (hex ? isHex(s[i]) : isDigit(s[i]))) {
    value = value * (hex ? 16 : 10) + (hex ? hexValue(s[i]) : s[i] - '0');
    // The cap also bounds the next multiplication, so a reference with thousands of digits cannot
    // overflow.
    value = std::min<int64_t>(value, 0x110000);
    ++i;
  }
  // Without a digit or the closing semicolon ("&#x;", "&#65 ") nothing matches, and the caller
  // keeps the text literally.
  if (i == digits || i >= s.size() || s[i] != ';') return false;
  len = i + 1;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    cp = kReplacement;
  } else {
    cp = windows1252(static_cast<int32_t>(value));
  }
  return true;
}

}  // namespace

std::string encodeUTF8(int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string normalizeNFC(std::string_view text) {
  // ASCII text is already in NFC, so the library call and its allocation can be skipped.
  if (isASCII(text)) return std::string(text);
  utf8proc_uint8_t* result = nullptr;
  auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &result, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc allocates the result with malloc; owning it here frees it on every way out, including
  // a throw while the string is copied.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(result, &std::free);
  if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  // The input is valid UTF-8, so the only other failure is an oversized text: keep it as it is.
  if (n < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(n));
}

std::string decodeCharacterReferences(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, amp));
  std::size_t i = amp;
  while (i < text.size()) {
    if (text[i] != '&') {
      std::size_t stop = text.find('&', i);
      if (stop == std::string_view::npos) stop = text.size();
      out.append(text.substr(i, stop - i));
      i = stop;
      continue;
    }
    std::size_t len = 0;
    int32_t cp = 0;
    // Decoded output is never scanned again: "&amp;lt;" yields '&', then "lt;" is copied, giving
    // "&lt;" and not '<'. An unmatched '&' is copied alone, so a reference starting right after it
    // is still found.
    if (matchReference(text.substr(i), len, cp)) {
      out += encodeUTF8(cp);
      i += len;
    } else {
      out += '&';
      ++i;
    }
  }
  return out;
}

std::string foldWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;  // white space seen since the last kept character
  std::size_t i = 0;
  while (i < text.size()) {
    int32_t cp = 0;
    std::size_t n = next(text, i, cp);
    if (isWhiteSpace(cp)) {
      pending = true;
    } else {
      // The space is written only when a later character arrives and something precedes it, so " a
      // \t b " becomes "a b" with nothing at either end.
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    int32_t cp = 0;
    std::size_t n = next(text, i, cp);
    // A mapping may take more or fewer bytes than its source, so the reserved size is only an
    // estimate.
    out += encodeUTF8(utf8proc_tolower(cp));
    i += n;
  }
  return out;
}

}  // namespace ondalux::vision
