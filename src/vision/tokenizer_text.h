#pragma once
// Text clean-up steps shared by the tokenizers.

#include <cstdint>
#include <string>
#include <string_view>

namespace ondalux::vision {

/// Returns the UTF-8 form of code point CP (which must be at most 0x10FFFF).
std::string encodeUTF8(int32_t cp);

/// Returns the NFC form of valid UTF-8 TEXT.
std::string normalizeNFC(std::string_view text);

/// Returns TEXT with each "&#N;", "&#xH;", "&amp;", "&lt;", "&gt;", "&quot;" and "&apos;"
/// replaced by the character it denotes under the HTML rules for numeric references.
std::string decodeCharacterReferences(std::string_view text);

/// Returns the pieces of valid UTF-8 TEXT between runs of Unicode white space, joined by
/// single spaces.
std::string foldWhiteSpace(std::string_view text);

/// Returns valid UTF-8 TEXT with each code point replaced by its simple lower-case mapping.
std::string lowerCase(std::string_view text);

}  // namespace ondalux::vision
