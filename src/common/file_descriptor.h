#pragma once
// An owned file descriptor and the one loop that writes a whole buffer to one.

#include <string_view>

namespace ondalux::common {

/// A file descriptor closed when the object goes away; -1 when it holds none.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor and takes FD.
  void reset(int fd = -1);
  /// Closes the descriptor; returns the errno of a failed close, 0 on success or when none is held.
  int close();

private:
  int fd_ = -1;
};

/// Writes all of BYTES to FD, going on after interruptions and short writes. A socket whose
/// peer has gone fails with EPIPE instead of raising SIGPIPE. Returns 0 or the failing errno.
int writeAll(int fd, std::string_view bytes);

}  // namespace ondalux::common
