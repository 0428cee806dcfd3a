#pragma once
// The in-page file picker's view of the file system.

#include <string>

#include <nlohmann/json.hpp>

namespace ondalux::shell::browser {

/// The entries of the folder at the absolute PATH as [{"name","dir"}], sorted by the bytes of
/// the name; a name that is not UTF-8 also has "bytes" (see wire.h). "dir" follows symbolic
/// links: a dangling or looping link is a non-folder. Throws common::Error for a relative
/// path or an unreadable folder.
nlohmann::json listFolder(const std::string& path);

}  // namespace ondalux::shell::browser
