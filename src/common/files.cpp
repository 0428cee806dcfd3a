#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "common/file_descriptor.h"

namespace ondalux::common {

std::string osError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += std::strerror(err);
  return out;
}

void createExclusive(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) throw Error(osError("open", path, errno));
}

void writeNewFile(const std::string& path, std::string_view bytes) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) throw Error(osError("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    fd.close();
    ::unlink(path.c_str());
    throw Error(osError(op, path, err));
  };
  if (int err = writeAll(fd.get(), bytes)) fail("write", err);
  if (::fsync(fd.get()) != 0) fail("sync", errno);
  if (int err = fd.close()) {
    ::unlink(path.c_str());
    throw Error(osError("close", path, err));
  }
}

namespace {

// Reads FD to its end; more than LIMIT bytes fail with TOO_LARGE. The file may grow after any
// size check, so the limit is enforced on what actually arrives.
std::string readBounded(const FileDescriptor& fd, const std::string& path, size_t limit, const std::string& tooLarge) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(osError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) throw Error(tooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Refusals {
  std::string notRegular;  // a folder, device, pipe or socket
  std::string tooLarge;
  bool sizeIsTooLarge;  // a recorded size above the limit counts as not regular
};

// The one way a whole file is read. The type is tested on the opened descriptor, never by
// name first, so nothing swapped in between is read; O_NONBLOCK keeps the open of a named
// pipe from waiting for a writer (and a device from waiting for its line).
std::string readRegular(const std::string& path, size_t limit, const Refusals& refusals) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) throw Error(osError("open", path, errno));
  struct stat st {};
  bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || (refusals.sizeIsTooLarge && static_cast<uintmax_t>(st.st_size) > limit))
    throw Error(refusals.notRegular);
  return readBounded(fd, path, limit, refusals.tooLarge);
}

}  // namespace

std::string readFileLimited(const std::string& path, size_t limit) {
  return readRegular(path, limit, {"not a regular file: " + path, "file too large: " + path, false});
}

std::string smallFile(const std::string& path, size_t limit) {
  return readRegular(path, limit, {kUnsupportedFile, kFileTooLarge, true});
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throw Error(osError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

void makeDirs(const std::string& dir, unsigned mode) {
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string partial = dir.substr(0, pos);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      throw Error(osError("mkdir", partial, errno));
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw Error(osError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) throw Error("mkdir " + dir + ": not a directory");
}

std::string parentDir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace ondalux::common
