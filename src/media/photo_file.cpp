// Opening and reading photo files without ever following a link or trusting a changing file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/files.h"
#include "common/util.h"
#include "media/media.h"
#include "media/memory.h"

namespace ondalux::media {

namespace {

constexpr const char* kNotRegular = "original is unavailable or is not a regular file";
constexpr const char* kMoved = "original location has changed; relink it first";
constexpr const char* kChangedOpening = "original changed while opening";
constexpr const char* kTooBig = "image exceeds 128 MiB";
constexpr const char* kChangedReading = "original changed during read";

// Reads are chunked so that cancellation is noticed within one chunk.
constexpr size_t kChunk = 4u << 20;

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.Device = static_cast<uint64_t>(st.st_dev);
  info.Inode = static_cast<uint64_t>(st.st_ino);
  info.Mode = static_cast<uint32_t>(st.st_mode);
  info.Size = static_cast<int64_t>(st.st_size);
  info.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

std::string_view extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return last.substr(dot);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Supported(std::string_view path) {
  std::string ext = common::asciiLower(extensionOf(path));
  for (const char* known : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp", ".heic", ".heif"}) {
    if (ext == known) return true;
  }
  return false;
}

OpenedPhoto OpenPhoto(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) throw common::Error(kNotRegular);

  // realpath resolves every link and removes ".", ".." and doubled separators, so any difference
  // from the given text means the path is not the file's own clean location.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved || path != resolved.get()) throw common::Error(kMoved);

  // O_NONBLOCK: a path swapped for a FIFO after the check must not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw common::Error(common::osError("open", path, errno));
  File file(fd);

  struct stat after {};
  if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    throw common::Error(kChangedOpening);
  }
  return OpenedPhoto{std::move(file), infoOf(before)};
}

size_t Reader::read(char* buf, size_t n) {
  ctx_.check();
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    throw common::Error(common::osError("read", "original", errno));
  }
}

ReadResult ReadOpen(const common::Context& ctx, OpenedPhoto photo) {
  const FileInfo info = photo.info;
  if (info.Size > kMaxFileBytes) throw ReadError(kTooBig, info);

  // One byte beyond the expected size (never beyond the cap + 1) shows a file that grew.
  const size_t want = static_cast<size_t>(info.Size) + 1;
  std::string bytes;
  bytes.reserve(want);
  prefault(bytes.data(), want);
  bytes.resize(want);
  size_t have = 0;
  Reader reader(ctx, photo.file.fd());
  try {
    while (have < want) {
      size_t got = reader.read(bytes.data() + have, std::min(kChunk, want - have));
      if (got == 0) break;
      have += got;
    }
  } catch (const common::Cancelled&) {
    throw;
  } catch (const common::Error& e) {
    throw ReadError(e.what(), info);
  }
  bytes.resize(have);

  struct stat now {};
  bool same = ::fstat(photo.file.fd(), &now) == 0 && static_cast<int64_t>(have) == info.Size &&
              infoOf(now).ModTime == info.ModTime;
  photo.file.close();
  if (!same) throw ReadError(kChangedReading, info);
  return ReadResult{std::move(bytes), info};
}

ReadResult Read(const common::Context& ctx, const std::string& path) {
  return ReadOpen(ctx, OpenPhoto(path));
}

std::string SHA(std::string_view bytes) { return common::sha256Hex(bytes); }

}  // namespace ondalux::media
