/*
 * Closes an owned descriptor once as it changes hands, and writes whole buffers to sockets and
 * other descriptors alike.
 */
#include "common/file_descriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ondalux::common {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void FileDescriptor::reset(int fd) {
  close();
  fd_ = fd;
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared even when the close failed, so the destructor cannot close a number the system may
  // have reused.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int writeAll(int fd, std::string_view bytes) {
  // Only send takes MSG_NOSIGNAL, so it goes first; ENOTSOCK means nothing was written, and write
  // then starts from the same byte.
  bool socket = true;  // until the descriptor says otherwise
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;  // nothing taken from a non-empty buffer: no progress is possible
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace ondalux::common
