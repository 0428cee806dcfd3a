#pragma once
// Standard padded base64 (the alphabet A-Z a-z 0-9 + /), as keys, signatures and archives use it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ondalux::common {

/// Standard padded base64 text of BYTES.
std::string encodeBase64(std::string_view bytes);

/// What decodeBase64 does with line breaks (CR, LF) between the characters: a key or a
/// signature is one line, while an encoder of long byte strings may wrap its text.
enum class LineBreaks { Refuse, Skip };

/// The bytes of standard padded base64 TEXT, or nothing when it is not valid: a character
/// outside the alphabet, padding anywhere but at the end, bits set after the last whole byte, or
/// a last group cut short. With BADAT, the offset of the first byte that made it invalid is
/// stored there (TEXT.size() when the text ends too early).
std::optional<std::string> decodeBase64(std::string_view text, LineBreaks breaks = LineBreaks::Refuse,
                                        size_t* badAt = nullptr);

}  // namespace ondalux::common
