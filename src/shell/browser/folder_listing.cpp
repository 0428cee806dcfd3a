/*
 * Lists a folder in two passes: the first collects the names and tests each one against the open
 * folder, the second builds the JSON, so a failed read throws instead of returning a partial list.
 */
#include "shell/browser/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/directory.h"
#include "common/error.h"
#include "common/files.h"
#include "common/utf8.h"
#include "shell/browser/wire.h"

namespace ondalux::shell::browser {

nlohmann::json listFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') throw common::Error("the folder path must be absolute");
  // System calls end a path at its first NUL, so "/a\0b" would open "/a" instead.
  if (path.find('\0') != std::string::npos) throw common::Error("the folder path is not valid");
  common::Directory folder(path);
  if (!folder.opened()) throw common::Error(common::osError("open", common::replaceInvalidUTF8(path), folder.error()));
  std::vector<std::pair<std::string, bool>> entries;
  for (auto& e : folder.entries()) {
    // Links count as what they point to: a link to a folder opens like one.
    struct stat st {};
    // Flag 0 makes fstatat follow links. When it fails, as when an entry vanishes meanwhile, the
    // name stays listed with dir false.
    bool dir = ::fstatat(folder.fd(), e.Name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::move(e.Name), dir);
  }
  if (folder.error() != 0)
    throw common::Error(common::osError("read", common::replaceInvalidUTF8(path), folder.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, dir] : entries) {
    nlohmann::json entry = {{"dir", dir}};
    putName(entry, "name", "bytes", name);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ondalux::shell::browser
