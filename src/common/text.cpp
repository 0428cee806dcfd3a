/*
 * Turns bytes of unknown origin into text that can be shown or used: it cuts a library's prefix
 * from messages, decodes percent escapes and quotes strings. percentDecode builds on hexDigit, and
 * quote leans on the UTF-8 decoder to tell whole characters from stray bytes.
 */
#include "common/text.h"

#include "common/utf8.h"

namespace ondalux::common {

std::string withoutJSONPrefix(std::string_view message) {
  constexpr std::string_view prefix = "[json.exception.";
  if (message.starts_with(prefix)) {
    // A message that has the start of the prefix but no "] " is kept whole.
    size_t end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" is refused because 0 + 2 >= 2, while "%41" passes
    // because 2 < 3.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the byte "A". The result may be any byte, zero included, and is
    // not checked as UTF-8.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string quote(std::string_view text, QuoteStyle style) {
  static constexpr char digits[] = "0123456789abcdef";
  auto escaped = [&](std::string& out, const char* prefix, unsigned value) {
    out += prefix;
    out += digits[(value >> 4) & 15];
    out += digits[value & 15];
  };
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8SequenceAt(text, i);
    if (n == 0) {
      escaped(out, "\\x", c);  // not part of any character: shown as the byte it is
      ++i;
      continue;
    }
    if (n == 2 && style.EscapeC1 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      escaped(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
    } else if (n > 1) {
      out.append(text.substr(i, n));
    } else {
      const char* letter = nullptr;
      switch (c) {
        case '"':
          letter = "\\\"";
          break;
        case '\\':
          letter = "\\\\";
          break;
        case '\n':
          letter = "\\n";
          break;
        case '\r':
          letter = "\\r";
          break;
        case '\t':
          letter = "\\t";
          break;
        case '\a':
          letter = style.LetterEscapes ? "\\a" : nullptr;
          break;
        case '\b':
          letter = style.LetterEscapes ? "\\b" : nullptr;
          break;
        case '\f':
          letter = style.LetterEscapes ? "\\f" : nullptr;
          break;
        case '\v':
          letter = style.LetterEscapes ? "\\v" : nullptr;
          break;
        default:
          break;
      }
      // The controls left without a letter take the hexadecimal form: 0x1b becomes \x1b, and so
      // does 0x07 become \x07 while LetterEscapes is off.
      if (letter) out += letter;
      else if (c < 0x20 || c == 0x7f) escaped(out, "\\x", c);
      else out += static_cast<char>(c);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace ondalux::common
