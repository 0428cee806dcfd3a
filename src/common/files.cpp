#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/error.h"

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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(osError("open", path, errno));
  ::close(fd);
}

void writeNewFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(osError("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    throw Error(osError(op, path, err));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw Error(osError("close", path, err));
  }
}

namespace {

// Reads FD to its end and closes it; more than LIMIT bytes fail with TOO_LARGE. The file may
// grow after any size check, so the limit is enforced on what actually arrives.
std::string readBounded(int fd, const std::string& path, size_t limit, const std::string& tooLarge) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error(osError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      throw Error(tooLarge);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Error(osError("open", path, errno));
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || (refusals.sizeIsTooLarge && static_cast<uintmax_t>(st.st_size) > limit)) {
    ::close(fd);
    throw Error(refusals.notRegular);
  }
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

}  // namespace ondalux::common
