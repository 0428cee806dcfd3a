#include "library/transfer.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <optional>
#include <streambuf>
#include <vector>

#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/files.h"
#include "common/parallel.h"
#include "media/media.h"

namespace ondalux::library {

using common::Error;

namespace {

// Thumbnails of the matched photos, kept in an unnamed file until the transaction stores them,
// so that a large library is not held in memory.
class Spool {
public:
  // Not every filesystem supports O_TMPFILE, so the fallback creates a named file and unlinks it
  // at once. The open descriptor keeps the contents reachable without a name.
  explicit Spool(const std::string& dir) {
    fd_ = common::FileDescriptor(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_.valid()) return;
    std::string name = dir + "/.transfer-XXXXXX";
    fd_ = common::FileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_.valid()) throw Error(common::osError("create", name, errno));
    ::unlink(name.c_str());
  }

  // Where BYTES went; safe from several threads.
  int64_t put(std::string_view bytes) {
    // The atomic add reserves a range no other thread gets: with the end at 1000, a 300-byte
    // thumbnail goes to 1000 and the next one to 1300. pwrite takes its own offset, so threads
    // share no file position.
    int64_t at = end_.fetch_add(static_cast<int64_t>(bytes.size()));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, at + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error(common::osError("write", "transfer spool", errno));
      done += static_cast<size_t>(n);
    }
    return at;
  }

  // AT and SIZE must be a pair recorded from put, since the spool stores no lengths or separators.
  // A short read continues where it stopped.
  std::string get(int64_t at, size_t size) const {
    std::string out(size, '\0');
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd_.get(), out.data() + done, size - done, at + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error(common::osError("read", "transfer spool", errno));
      done += static_cast<size_t>(n);
    }
    return out;
  }

private:
  common::FileDescriptor fd_;
  std::atomic<int64_t> end_{0};
};

struct Found {
  catalog::MatchedFile File;  // without the thumbnail, which waits in the spool
  int64_t ThumbAt = 0;
  size_t ThumbSize = 0;
};

std::optional<Found> find(const common::Context& ctx, const catalog::TransferPhoto& p, const std::string& parent,
                          Spool& spool) {
  // An empty digest could match nothing, so such a photo is turned away before any file is opened.
  if (p.PhotoKit || p.SHA256.empty() || !catalog::lookupAllowed(p.Relative)) return std::nullopt;
  // A parent of "/" is dropped, giving "/a.jpg" instead of "//a.jpg".
  std::string path = (parent == "/" ? "" : parent) + "/" + p.Relative;
  try {
    media::ReadResult file = media::Read(ctx, path);
    // Comparing digests before decoding spares the decoding work for a file whose contents have
    // changed.
    if (media::SHA(file.Bytes) != p.SHA256) return std::nullopt;
    media::Decoded d = media::DecodeForPreview(file.Bytes, path, media::kThumbnailSide);
    std::string thumb = media::Preview(d.Image, media::kThumbnailSide);
    Found f;
    f.File.Path = path;
    f.File.Size = file.Info.Size;
    f.File.Modified = file.Info.Modified;
    f.File.Metadata = d.Metadata;
    f.ThumbSize = thumb.size();
    f.ThumbAt = spool.put(thumb);
    return f;
  } catch (const common::Cancelled&) {
    // Cancellation has its own handler ahead of the general one, so that it ends the whole search
    // and is not taken for a photo that failed to match.
    throw;
  } catch (const std::exception&) {
    // Missing, changed, unreadable or not an image: the photo waits as a placeholder.
    return std::nullopt;
  }
}

// Looks every photo up on all usable processors; the first failure (a cancellation or the
// spool) stops the others and is rethrown.
std::vector<std::optional<Found>> findAll(const common::Context& ctx, const catalog::Transfer& archive,
                                          const std::string& parent, Spool& spool) {
  std::vector<std::optional<Found>> found(archive.Photos.size());
  common::parallelFor(ctx, found.size(), 0, [&](size_t i) { found[i] = find(ctx, archive.Photos[i], parent, spool); });
  return found;
}

// An archive file read in pieces, up to the archive limit: reading stops at a read error or once
// the file has grown past the limit, and failure() says which.
class ArchiveBuffer : public std::streambuf {
public:
  ArchiveBuffer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const std::string& failure() const { return failure_; }

protected:
  int_type underflow() override {
    if (!failure_.empty()) return traits_type::eof();
    ssize_t n;
    while ((n = ::read(fd_, buf_, sizeof buf_)) < 0 && errno == EINTR) {
    }
    if (n < 0) failure_ = common::osError("read", path_, errno);
    if (n <= 0) return traits_type::eof();
    total_ += static_cast<size_t>(n);
    if (total_ > catalog::kMaxArchiveBytes) {
      failure_ = kUnsupportedArchiveFile;
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

private:
  int fd_;
  std::string path_;
  std::string failure_;
  size_t total_ = 0;
  char buf_[1 << 16];
};

// Gives the memory of a large archive back to the system once it is freed: without it, the
// heap keeps it for as long as the program runs.
struct GiveMemoryBack {
  GiveMemoryBack() = default;
  GiveMemoryBack(const GiveMemoryBack&) = delete;
  GiveMemoryBack& operator=(const GiveMemoryBack&) = delete;
  ~GiveMemoryBack() { ::malloc_trim(0); }
};

}  // namespace

std::string ExportArchive(const common::Context& ctx, catalog::TransferStore& transfers, const std::string& parent) {
  std::string text = catalog::encodeTransfer(transfers.GetTransfer(ctx, parent));
  if (text.size() > catalog::kMaxArchiveBytes) throw Error(kArchiveTooLarge);
  return text;
}

catalog::Transfer ReadArchiveFile(const std::string& path) {
  GiveMemoryBack trim;
  // Non-blocking, so that a named pipe under the chosen name is refused instead of waited on.
  common::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) throw Error(common::osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(common::osError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > catalog::kMaxArchiveBytes)
    throw Error(kUnsupportedArchiveFile);
  ArchiveBuffer buffer(fd.get(), path);
  std::istream in(&buffer);
  try {
    catalog::Transfer archive = catalog::decodeTransfer(in);
    if (!buffer.failure().empty()) throw Error(buffer.failure());
    return archive;
  } catch (const common::Error&) {
    // A file that could not be read to its end says so, whatever the reader made of its start.
    if (!buffer.failure().empty()) throw Error(buffer.failure());
    throw;
  }
}

catalog::TransferResult Restore(const common::Context& ctx, catalog::Store& store, std::string_view archiveBytes,
                                const catalog::Root& parent, const WriteGate& gate) {
  GiveMemoryBack trim;
  if (archiveBytes.size() > catalog::kMaxArchiveBytes) throw Error(catalog::kUnsupportedArchive);
  return Restore(ctx, store, catalog::decodeTransfer(archiveBytes), parent, gate);
}

catalog::TransferResult Restore(const common::Context& ctx, catalog::Store& store, catalog::Transfer&& decoded,
                                const catalog::Root& parent, const WriteGate& gate) {
  GiveMemoryBack trim;
  catalog::Transfer archive = std::move(decoded);
  catalog::checkTransfer(
      archive, [](std::string_view name) { return media::Supported(name); },
      [](const catalog::TransferExample& e) { media::Decode(e.Data, e.Name); });
  ctx.check();
  Spool spool(common::parentDir(store.path()));
  std::vector<std::optional<Found>> found = findAll(ctx, archive, parent.Path, spool);
  auto write = [&] {
    return store.Restore(ctx, archive, parent, [&](size_t i) -> std::optional<catalog::MatchedFile> {
      if (!found[i]) return std::nullopt;
      catalog::MatchedFile f = std::move(found[i]->File);
      f.Thumb = spool.get(found[i]->ThumbAt, found[i]->ThumbSize);
      return f;
    });
  };
  return gate ? gate(write) : write();
}

}  // namespace ondalux::library
