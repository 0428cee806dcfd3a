/*
 * Verifies an installed pack folder through one directory descriptor and supplies the bounded
 * reading and hashing helpers for it. ConfinedRoot opens the folder once, and its later opens and
 * type checks are relative to that descriptor, so swapping the folder's path midway does not
 * redirect them. ValidateDirectory() reads the two documents, has manifest() check them, then
 * compares the entries with the declared members and streams each member through verifyCopy(). The
 * order matters, because the sizes and digests used for the members come from the manifest whose
 * signature was just checked.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/directory.h"
#include "common/error.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/util.h"
#include "vision/pack.h"
#include "vision/pack_files.h"

namespace ondalux::vision {

namespace {

// One MiB, which is also the most that is copied between two cancellation checks.
constexpr size_t kCopyBuffer = 1 << 20;

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// openat2 confined beneath DIRFD with no symbolic link followed anywhere. Kernels without the
// call get openat with O_NOFOLLOW, which is equally confined for the single-component names
// (validMemberName) this is used with.
int openBeneath(int dirfd, const std::string& name, int flags) {
  // Refused before any system call, with the error openat2 itself gives for a path that leaves the
  // folder. The fallback below depends on this, since O_NOFOLLOW guards only the last component of
  // a path.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EXDEV;
    return -1;
  }
  // The structure must start zeroed, as the kernel rejects a call with stray values in the fields
  // not set here.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // openat2 may report EAGAIN when a rename races with the lookup, so that is a retry and not a
    // failure.
    if (errno == EINTR || errno == EAGAIN) continue;
    // Some sandbox filters answer EPERM for system calls they do not know, so it is treated like
    // ENOSYS. If the refusal was real, openat reports it in turn.
    if (errno != ENOSYS && errno != EPERM) return -1;
    return ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW);
  }
}

}  // namespace

std::string zipMessage(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  // The message belongs to the error object, so it is copied into a string before this call.
  zip_error_fini(&error);
  return text;
}

// May return fewer bytes than asked for; callers loop until 0, which marks the end.
size_t FdSource::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw common::Error(common::osError("read", path_, errno));
  }
}

void FdSink::write(const char* data, size_t size) {
  if (int err = common::writeAll(fd_, std::string_view(data, size)))
    throw common::Error(common::osError("write", path_, err));
}

ConfinedRoot::ConfinedRoot(const std::string& path) : path_(path) {
  // The pack folder itself must not be a link either (a link to a folder elsewhere is refused).
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw common::Error(common::osError("open", path, errno));
  fd_ = FileDescriptor(fd);
}

FileDescriptor ConfinedRoot::openRegular(const std::string& name) const {
  // O_NONBLOCK: a named pipe planted under a member's name must not stall the open.
  FileDescriptor fd(openBeneath(fd_.get(), name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw common::Error(common::osError("open", joinPath(path_, name), errno));
  struct stat st {};
  // Examines the opened file rather than its name, so the file that is checked is the one that
  // will be read, even if the entry is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw common::Error(common::osError("stat", joinPath(path_, name), errno));
  if (!S_ISREG(st.st_mode)) throw common::Error("pack contains a non-regular member");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::vector<std::string> ConfinedRoot::list() const {
  common::Directory dir(fd_.get());
  if (!dir.opened()) throw common::Error(common::osError("open", path_, dir.error()));
  std::vector<std::string> names = dir.names();
  // Checked after the names are read, because an error midway would otherwise let a partial list
  // pass for the whole folder.
  if (dir.error() != 0) throw common::Error(common::osError("readdir", path_, dir.error()));
  return names;
}

bool ConfinedRoot::isRegular(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw common::Error(common::osError("stat", joinPath(path_, name), errno));
  return S_ISREG(st.st_mode);
}

// Gives the S_IFMT bits of the entry itself, so a link shows up as S_IFLNK and not as its target.
unsigned ConfinedRoot::type(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw common::Error(common::osError("stat", joinPath(path_, name), errno));
  return st.st_mode & S_IFMT;
}

void verifyCopy(const common::Context& ctx, Sink& sink, Source& source, uint64_t size, std::string_view sha256) {
  common::Sha256 sha;
  std::vector<char> buffer(kCopyBuffer);
  // One byte past the expected size is enough to tell that the source is too long.
  uint64_t budget = size + 1;
  uint64_t copied = 0;
  while (copied < budget) {
    ctx.check();
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), budget - copied));
    size_t n = source.read(buffer.data(), want);
    if (n == 0) break;
    sha.update(buffer.data(), n);
    // Bytes reach the sink before the verdict is known, so a caller that keeps them must throw
    // them away when this function throws.
    sink.write(buffer.data(), n);
    copied += n;
  }
  // For a size of 10, a source of 12 bytes stops at 11 and a source of 9 ends early; both fail
  // here. The digest is lowered because a manifest may use either letter case.
  if (copied != size || sha.hex() != common::asciiLower(sha256))
    throw common::Error("model checksum or size does not match");
}

std::string readLimit(Source& source, size_t limit) {
  std::string out;
  char buffer[8192];
  // With a limit of 512, exactly 512 bytes lead to one more read of a single byte, which must find
  // the end; a 513th byte ends the loop and throws.
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buffer, limit + 1 - out.size());
    size_t n = source.read(buffer, want);
    if (n == 0) return out;
    out.append(buffer, n);
  }
  throw common::Error("document exceeds allowed size");
}

Pack ValidateDirectory(const common::Context& ctx, const std::string& directory, const TrustedKeys& keys) {
  ctx.check();
  ConfinedRoot root(directory);

  auto readDocument = [&](const std::string& name, size_t limit) {
    FileDescriptor fd = root.openRegular(name);
    FdSource src(fd.get(), joinPath(directory, name));
    return readLimit(src, limit);
  };
  std::string manifestBytes = readDocument("manifest.json", kManifestLimit);
  std::string signature = readDocument("manifest.sig", kSignatureLimit);

  Pack pack = manifest(manifestBytes, signature, keys);

  std::vector<std::string> names = root.list();
  // The 2 stands for the manifest and its signature, so seven members need nine entries. As names
  // in a folder are unique and the loop accepts only declared ones, a matching count also proves
  // that no member is missing.
  if (names.size() != pack.Manifest.Files.size() + 2) throw common::Error("unexpected files in model directory");
  for (const auto& name : names) {
    if (!root.isRegular(name)) throw common::Error("pack contains a non-regular member");
    if (name == "manifest.json" || name == "manifest.sig") continue;
    auto member = pack.Manifest.Files.find(name);
    if (member == pack.Manifest.Files.end()) throw common::Error("unexpected model file");
    try {
      FileDescriptor fd = root.openRegular(name);
      FdSource src(fd.get(), joinPath(directory, name));
      DiscardSink discard;
      verifyCopy(ctx, discard, src, static_cast<uint64_t>(member->second.Bytes), member->second.SHA256);
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      throw common::Error(common::wrapMessage(name, e.what()));
    }
  }
  // Set last, so only a fully verified pack carries a folder.
  pack.Directory = directory;
  return pack;
}

}  // namespace ondalux::vision
