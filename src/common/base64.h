#pragma once
// Standard padded base64 (the alphabet A-Z a-z 0-9 + /), as keys, signatures and archives use it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ondalux::common {

/// Standard padded base64 text of BYTES.
std::string encodeBase64(std::string_view bytes);

/// What decodeBase64 accepts besides the canonical text. A key or a signature is one line and
/// may be spelled with stray bits in its last character (the bytes are what count); an
/// encoder of long byte strings may wrap its text, and writes no stray bits.
struct Base64Rules {
  bool SkipLineBreaks = false;   // CR and LF between the characters are passed over
  bool RefuseStrayBits = false;  // bits set after the last whole byte make the text invalid
};

/// The bytes of standard padded base64 TEXT, or nothing when it is not valid: a character
/// outside the alphabet, padding anywhere but at the end, or a last group cut short, and what
/// RULES refuse. With BADAT, the offset of the first byte that made it invalid is stored there
/// (TEXT.size() when the text ends too early).
std::optional<std::string> decodeBase64(std::string_view text, Base64Rules rules = {}, size_t* badAt = nullptr);

}  // namespace ondalux::common
