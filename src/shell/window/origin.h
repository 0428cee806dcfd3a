#pragma once
// Where the interface lives inside the window: a URI scheme of the program's own.

#include <string_view>

namespace ondalux::shell::window {

/// Not "ondalux": that scheme is the launch address handed to the program.
inline constexpr const char* kScheme = "ondalux-app";
inline constexpr const char* kStartURL = "ondalux-app://app/";

/// True when URI belongs to the interface's own origin; navigation anywhere else is refused.
bool appOrigin(std::string_view uri);

}  // namespace ondalux::shell::window
