#pragma once
// JSON text that keeps the exact bytes of its strings. File names on Linux are bytes, while
// JSON text must be UTF-8: a path that is not valid UTF-8 is carried in an explicit escaped form.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondalux::library {

/// The object key that marks an escaped string.
inline constexpr const char* kBytesKey = "$bytes";

/// VALUE as JSON text in which every string survives byte for byte. A value whose strings are
/// all valid UTF-8 and whose object keys do not start with '$' is written exactly as dump()
/// writes it. A string holding other bytes becomes {"$bytes": TEXT}, where TEXT is the string
/// with each such byte, and '%', written as %XX; a key starting with '$' gets one more '$'.
/// Object keys must be valid UTF-8.
std::string exactJSON(const nlohmann::ordered_json& value);

/// The value whose exactJSON text is TEXT; plain JSON reads as it is. Throws nlohmann's parse
/// errors, or common::Error for a malformed escaped string.
nlohmann::ordered_json parseExactJSON(std::string_view text);

}  // namespace ondalux::library
