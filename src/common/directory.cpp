/*
 * Lists a folder through a directory stream that the object owns, opened from a path or from a
 * duplicated descriptor. Reading rewinds the stream, collects and types the names, then sorts
 * them, so repeated calls each start afresh. Failures are not thrown: they leave an errno in
 * error_, which the caller has to look at.
 */
#include "common/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ondalux::common {

namespace {

EntryType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

EntryType typeOf(int folder, const dirent& e) {
  switch (e.d_type) {
    case DT_REG:
      return EntryType::Regular;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Link;
    // Some file systems do not fill in the type, so only their entries cost an extra stat call.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(folder, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Unknown;
      return typeOf(st.st_mode);
    }
    default:
      return EntryType::Other;
  }
}

}  // namespace

Directory::Directory(const std::string& path) : dir_(::opendir(path.c_str()), ::closedir) {
  if (!dir_) error_ = errno;
}

Directory::Directory(int folder) {
  // closedir also closes the descriptor under the stream, so the stream gets its own copy;
  // close-on-exec keeps that copy out of programs started later.
  int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    error_ = errno;
    return;
  }
  dir_.reset(::fdopendir(copy));
  if (!dir_) {
    // Saved before close, which may overwrite errno.
    error_ = errno;
    ::close(copy);
  }
}

int Directory::fd() const { return dir_ ? ::dirfd(dir_.get()) : -1; }

std::vector<DirectoryEntry> Directory::entries() {
  std::vector<DirectoryEntry> out;
  if (!dir_) return out;
  // A duplicated descriptor shares its position with the caller's: start from the top.
  ::rewinddir(dir_.get());
  error_ = 0;
  for (;;) {
    // errno tells the end of the folder from a failed read, so only readdir may set it here.
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (e == nullptr) {
      // Zero at the true end of the folder, otherwise the reason the list is incomplete.
      error_ = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), typeOf(fd(), *e)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::vector<std::string> Directory::names() {
  std::vector<std::string> out;
  for (auto& e : entries()) out.push_back(std::move(e.Name));
  return out;
}

}  // namespace ondalux::common
