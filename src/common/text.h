#pragma once
// Text of unknown origin shown in messages: UTF-8 checks and quoting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ondalux::common {

/// How quote() writes characters without an escape of their own. By default a control
/// character other than \n, \r and \t is \xHH and a well-formed multi-byte character stays.
struct QuoteStyle {
  bool LetterEscapes = false;  // \a \b \f \v for the controls that have a letter
  bool EscapeC1 = false;       // U+0080..U+009F as \u00HH
};

/// TEXT in double quotes: quotes and backslashes escaped, control characters escaped as STYLE
/// says, and every byte that is not part of well-formed UTF-8 written as \xHH.
std::string quote(std::string_view text, QuoteStyle style = {});

/// MESSAGE without the JSON reader's "[json.exception.KIND.N] " prefix, which names the library
/// rather than the fault.
std::string withoutJSONPrefix(std::string_view message);

/// The value of the hexadecimal digit C, or -1 when C is none.
int hexDigit(char c);

/// TEXT with every %HH escape (either case) turned into its byte; nothing when a "%" is not
/// followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace ondalux::common
