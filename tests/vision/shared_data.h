#pragma once
// Locates the read-only shared test data: the "shared" folder beside the source tree, or
// beside one of its parent folders (a working copy may sit one level deeper).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ondalux::testing {

inline std::string sharedDir() {
  namespace fs = std::filesystem;
  // Canonical, since photo files are opened only through clean paths without links.
  if (fs::is_directory(ONDALUX_SHARED_DIR)) return fs::canonical(ONDALUX_SHARED_DIR).string();
  for (fs::path dir = fs::absolute(ONDALUX_SOURCE_DIR); dir.has_relative_path(); dir = dir.parent_path()) {
    if (fs::is_directory(dir.parent_path() / "shared" / "tokenizers"))
      return fs::canonical(dir.parent_path() / "shared").string();
  }
  throw std::runtime_error("shared test data not found");
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ondalux::testing
