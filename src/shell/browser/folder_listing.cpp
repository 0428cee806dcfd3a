#include "shell/browser/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/utf8.h"
#include "shell/browser/wire.h"

namespace ondalux::shell::browser {

nlohmann::json listFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') throw common::Error("the folder path must be absolute");
  if (path.find('\0') != std::string::npos) throw common::Error("the folder path is not valid");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw common::Error(common::osError("open", common::replaceInvalidUTF8(path), errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    throw common::Error(common::osError("open", common::replaceInvalidUTF8(path), err));
  }
  std::vector<std::pair<std::string, bool>> entries;
  int err = 0;
  for (;;) {
    // errno tells the end of the folder from a failed read, so only readdir may set it here.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool dir = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::move(name), dir);
  }
  ::closedir(d);
  if (err != 0) throw common::Error(common::osError("read", common::replaceInvalidUTF8(path), err));
  std::sort(entries.begin(), entries.end());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, dir] : entries) {
    nlohmann::json entry = {{"dir", dir}};
    putName(entry, "name", "bytes", name);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ondalux::shell::browser
