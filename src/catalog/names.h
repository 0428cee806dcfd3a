#pragma once
// Portable names shared by categories, albums and export folders, and the Unicode text
// helpers they rest on.

#include <string>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"

namespace ondalux::catalog {

/// Whether NAME may be used as a category, album or export-folder name: 1-120 bytes of valid
/// UTF-8, no leading or trailing "." or Unicode white space, none of < > : " / \ | ? *, no
/// control character, and not a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
/// alone or before a dot). Never throws.
bool ValidateName(std::string_view name);

/// TEXT without Unicode white space at either end. Invalid UTF-8 is left as it is.
std::string trimUnicodeSpace(std::string_view text);

/// The key that makes names unique: each code point lower-cased by the simple Unicode mapping.
/// Bytes that are not valid UTF-8 are copied unchanged.
std::string nameKey(std::string_view name);

/// TEXT under full Unicode case folding; invalid UTF-8 yields an empty text.
std::string caseFold(std::string_view text);

/// Whether TEXT is well-formed UTF-8 (no surrogates, no overlong forms): names and queries
/// that are not are refused.
using common::validUTF8;

/// Whether CP is a letter or a digit (Unicode categories L and N): what words are made of.
bool letterOrDigit(char32_t cp);

/// How many of TEXT's characters are letters or digits; bytes that are not valid UTF-8 count as
/// neither.
size_t lettersAndDigits(std::string_view text);

/// At most MAXCHARS characters of TEXT, followed by "…" when it was longer, for echoing text
/// of unknown origin in a message. Control characters, line and paragraph separators, direction
/// marks and bytes that are not valid UTF-8 each become U+FFFD.
std::string excerpt(std::string_view text, size_t maxChars);

/// TEXT in double quotes with backslash escapes for quotes, backslashes, control characters
/// (C1 controls as \u00HH) and bytes that are not valid UTF-8, the way names are quoted in
/// messages.
inline std::string quote(std::string_view text) { return common::quote(text, {.EscapeC1 = true}); }

}  // namespace ondalux::catalog
