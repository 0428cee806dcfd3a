#pragma once
// File access shared by pack validation and installation: descriptor-based sources and sinks and
// a folder handle that refuses every path leading out of the folder.

#include <string>
#include <string_view>
#include <vector>

#include "common/file_descriptor.h"
#include "vision/pack.h"

namespace ondalux::vision {

/// libzip's message for an error CODE.
std::string zipMessage(int code);

/// True when NAME matches ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,100}$ (so it cannot name another folder).
bool validMemberName(std::string_view name);

using common::FileDescriptor;

/// Reads a file descriptor; errors name PATH.
class FdSource : public Source {
public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  size_t read(char* buffer, size_t size) override;

private:
  int fd_;
  std::string path_;
};

/// Writes to a file descriptor; errors name PATH.
class FdSink : public Sink {
public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void write(const char* data, size_t size) override;

private:
  int fd_;
  std::string path_;
};

/// Accepts and drops everything.
class DiscardSink : public Sink {
public:
  void write(const char*, size_t) override {}
};

/// An open folder; every file is opened relative to it, and a name that would resolve outside it
/// (through "..", an absolute path or any symbolic link) is refused by the kernel.
class ConfinedRoot {
public:
  /// Opens the folder PATH; throws the operating system's error.
  explicit ConfinedRoot(const std::string& path);

  /// Opens the regular file NAME inside the folder for reading. Throws the operating system's
  /// error, or "pack contains a non-regular member" when NAME is not a regular file.
  FileDescriptor openRegular(const std::string& name) const;

  /// The folder's entry names, "." and ".." left out, in ascending byte order.
  std::vector<std::string> list() const;

  /// True when the entry NAME (not followed if it is a link) is a regular file.
  bool isRegular(const std::string& name) const;

  /// The type bits (S_IFMT) of the entry NAME, not followed if it is a link.
  unsigned type(const std::string& name) const;

  const std::string& path() const { return path_; }

private:
  std::string path_;
  FileDescriptor fd_;
};

}  // namespace ondalux::vision
