// Opening and reading photo files without ever following a link or trusting a changing file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "common/files.h"
#include "common/parallel.h"
#include "common/util.h"
#include "media/formats.h"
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
// Large files are read in shares of at least this size on up to sixteen threads: copying out of
// the page cache is then no longer the larger part of reading a cached file.
constexpr size_t kShare = 8u << 20;

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.Device = static_cast<uint64_t>(st.st_dev);
  info.Inode = static_cast<uint64_t>(st.st_ino);
  info.Mode = static_cast<uint32_t>(st.st_mode);
  info.Size = static_cast<int64_t>(st.st_size);
  info.Modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace

bool Supported(std::string_view path) { return formatByExtension(path) != nullptr; }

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
  common::FileDescriptor file(fd);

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

size_t Reader::readAt(char* buf, size_t n, int64_t offset) {
  ctx_.check();
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    throw common::Error(common::osError("read", "original", errno));
  }
}

namespace {

// Reads [BEGIN, END) of the file into BUF + BEGIN; returns the bytes read, short at end of file.
size_t readShare(Reader& reader, char* buf, size_t begin, size_t end) {
  size_t at = begin;
  while (at < end) {
    const size_t got = reader.readAt(buf + at, std::min(kChunk, end - at), static_cast<int64_t>(at));
    if (got == 0) break;
    at += got;
  }
  return at - begin;
}

// Fills BUF with up to WANT bytes from the start of the file and returns how many it holds
// contiguously from the start (a share that ends early marks the end of the file).
size_t readWhole(Reader& reader, char* buf, size_t want) {
  const unsigned threads = common::shareCount(static_cast<double>(want), static_cast<double>(kShare));
  auto share = [&](unsigned i) { return want * i / threads; };
  if (threads == 1) return readShare(reader, buf, 0, want);
  std::vector<size_t> got(threads, 0);
  common::runShares(threads, [&](unsigned i) { got[i] = readShare(reader, buf, share(i), share(i + 1)); });
  for (unsigned i = 0; i < threads; i++) {
    if (got[i] < share(i + 1) - share(i)) return share(i) + got[i];
  }
  return want;
}

}  // namespace

ReadResult ReadOpen(const common::Context& ctx, OpenedPhoto photo) {
  const FileInfo info = photo.Info;
  if (info.Size > kMaxFileBytes) throw ReadError(kTooBig, info);

  // One byte beyond the expected size (never beyond the cap + 1) shows a file that grew.
  const size_t want = static_cast<size_t>(info.Size) + 1;
  // The fresh allocation is faulted in by several threads before the string's own zero fill,
  // which would otherwise take every page fault on this one.
  std::string bytes;
  bytes.reserve(want);
  prefaultFresh(bytes.data(), want);
  bytes.resize(want);
  size_t have = 0;
  Reader reader(ctx, photo.File.get());
  try {
    have = readWhole(reader, bytes.data(), want);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const common::Error& e) {
    throw ReadError(e.what(), info);
  }
  bytes.resize(have);

  struct stat now {};
  bool same = ::fstat(photo.File.get(), &now) == 0 && static_cast<int64_t>(have) == info.Size &&
              infoOf(now).Modified == info.Modified;
  photo.File.close();
  if (!same) throw ReadError(kChangedReading, info);
  return ReadResult{std::move(bytes), info};
}

ReadResult Read(const common::Context& ctx, const std::string& path) { return ReadOpen(ctx, OpenPhoto(path)); }

std::string SHA(std::string_view bytes) { return common::sha256Hex(bytes); }

}  // namespace ondalux::media
