/*
 * Checks names, derives their comparison forms and provides the Unicode helpers behind both. Text
 * is walked one code point at a time through decodeAt, whose length of 0 marks a malformed
 * sequence; loops that pass over one advance by a single byte. ValidateName accepts or refuses a
 * name without altering it, while nameKey and caseFold return new text. The one shared object is
 * the compiled reserved-name pattern, which is only read once it has been built.
 */
#include "catalog/names.h"

// Must come before pcre2.h, which uses it to map the plain function names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace ondalux::catalog {

namespace {

constexpr size_t kMaxNameBytes = 120;

// Decodes one code point at TEXT[i]; returns its length, or 0 for a malformed sequence.
size_t decodeAt(std::string_view text, size_t i, char32_t& cp) {
  const common::UTF8Char c = common::decodeUTF8At(text, i);
  cp = c.CodePoint;
  return c.Length;
}

void encode(char32_t cp, std::string& out) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The Unicode White_Space property.
bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// The reserved device names of other systems; compiled when the program starts so a bad
// pattern can never surface in the middle of a save.
class ReservedNames {
public:
  ReservedNames() {
    // Matches com1 and COM1.txt but not COM10 or console, because a dot or the end must follow the
    // device name.
    static constexpr char pattern[] =
        "(?i)^(CON|PRN|AUX|NUL|COM[1-9\u00b9\u00b2\u00b3]|LPT[1-9\u00b9\u00b2\u00b3])(?:\\.|$)";
    int err = 0;
    PCRE2_SIZE offset = 0;
    // DOLLAR_ENDONLY makes $ match only at the very end; by default it would also match before a
    // final newline.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
    if (!code_) throw std::logic_error("reserved-name pattern does not compile");
  }
  ~ReservedNames() { pcre2_code_free(code_); }
  // A copy would free the same compiled pattern twice.
  ReservedNames(const ReservedNames&) = delete;
  ReservedNames& operator=(const ReservedNames&) = delete;

  // NAME must be valid UTF-8 (the matcher is told so and skips its own check).
  bool matches(std::string_view name) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!md) throw std::bad_alloc();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, PCRE2_NO_UTF_CHECK, md.get(),
                         nullptr);
    return rc >= 0;
  }

private:
  pcre2_code* code_ = nullptr;
};

const ReservedNames reservedNames;

}  // namespace

bool letterOrDigit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

size_t lettersAndDigits(std::string_view text) {
  size_t count = 0;
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = decodeAt(text, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (letterOrDigit(cp)) ++count;
    i += n;
  }
  return count;
}

std::string trimUnicodeSpace(std::string_view text) {
  char32_t cp;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = decodeAt(text, begin, cp);
    if (n == 0 || !isSpace(cp)) break;
    begin += n;
  }
  // Walk forward to find where the trailing white-space run starts.
  size_t end = begin, i = begin;
  // END moves past each character that is not white space, so a final run of spaces stays outside:
  // for "  a b  " BEGIN is 2 and END is 5, which leaves "a b". Text of spaces alone gives an empty
  // result, and malformed bytes count as content.
  while (i < text.size()) {
    size_t n = decodeAt(text, i, cp);
    if (n == 0) {
      end = ++i;
      continue;
    }
    i += n;
    if (!isSpace(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string nameKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  char32_t cp;
  for (size_t i = 0; i < name.size();) {
    size_t n = decodeAt(name, i, cp);
    if (n == 0) {
      out += name[i++];
      continue;
    }
    // One code point maps to one, so ß stays ß here, while caseFold turns it into ss.
    encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))), out);
    i += n;
  }
  return out;
}

std::string caseFold(std::string_view text) {
  if (!validUTF8(text)) return {};
  utf8proc_uint8_t* folded = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc, so the caller must free it.
  std::free(folded);
  return out;
}

bool ValidateName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  // Validity is settled first because reservedNames.matches skips PCRE2's own UTF-8 check and may
  // only be given valid text.
  if (!validUTF8(name)) return false;
  if (trimUnicodeSpace(name).size() != name.size()) return false;
  // Bytes can be compared singly: in valid UTF-8 an ASCII value never occurs inside a longer
  // sequence.
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return !reservedNames.matches(name);
}

std::string excerpt(std::string_view text, size_t maxChars) {
  static constexpr std::string_view kReplacement = "\ufffd";
  auto hidden = [](char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x200e || cp == 0x200f || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
  };
  std::string out;
  size_t chars = 0, i = 0;
  char32_t cp;
  while (i < text.size() && chars < maxChars) {
    size_t n = decodeAt(text, i, cp);
    if (n == 0 || hidden(cp)) out += kReplacement;
    else out.append(text.substr(i, n));
    // A malformed byte counts as one character against the limit.
    i += n == 0 ? 1 : n;
    ++chars;
  }
  // Text left over means the limit cut it: abcdef with a limit of 3 gives abc…, while abc comes
  // back unchanged.
  if (i < text.size()) out += "\u2026";
  return out;
}

}  // namespace ondalux::catalog
