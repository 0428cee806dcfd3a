// The publisher's side of the pack format: a folder of members signed into a manifest and written
// as an archive that Install accepts.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/sha256.h"
#include "common/base64.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "vision/pack.h"
#include "vision/pack_files.h"
#include "vision/signing.h"

namespace ondalux::vision {

namespace {

using common::Error;

// Also caps a single MemberSource read, so cancellation is checked at least once per MiB.
constexpr size_t kReadBuffer = 1 << 20;
// Regular file, readable by all: Install accepts entries marked so, and ignores the permission.
constexpr zip_uint32_t kEntryMode = S_IFREG | 0644;

// The size is counted from the bytes hashed rather than taken from the file's metadata, so size
// and digest describe the same content.
File digest(const common::Context& ctx, Source& source) {
  common::Sha256 hash;
  std::vector<char> buffer(kReadBuffer);
  File file;
  for (;;) {
    ctx.check();
    size_t n = source.read(buffer.data(), buffer.size());
    if (n == 0) break;
    hash.update(buffer.data(), n);
    file.Bytes += static_cast<int64_t>(n);
  }
  file.SHA256 = hash.hex();
  return file;
}

// The trailing slash goes because WriteArchive takes the last name and the parent from the result:
// from /home/u, "x/../out/" becomes "/home/u/out". Links are not resolved.
std::string absolutePath(const std::string& path) {
  std::string out = std::filesystem::absolute(path).lexically_normal().string();
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// Feeds one member to libzip from the descriptor it was opened with, and proves while doing so
// that the bytes are still the ones the manifest declares: a member changed after signing would
// otherwise give an archive that every installer refuses.
struct MemberSource {
  MemberSource(const common::Context& ctx, FileDescriptor fd, std::string name, File expected, time_t mtime)
      : ctx(ctx), fd(std::move(fd)), name(std::move(name)), expected(std::move(expected)), mtime(mtime) {
    zip_error_init(&error);
  }
  MemberSource(const MemberSource&) = delete;
  MemberSource& operator=(const MemberSource&) = delete;
  ~MemberSource() { zip_error_fini(&error); }

  // Held by reference, so the context must outlive the source.
  const common::Context& ctx;
  FileDescriptor fd;
  std::string name;
  File expected;
  time_t mtime;

  common::Sha256 hash;
  uint64_t copied = 0;
  // Set once the end has been proven; later reads then return 0 without probing the file or asking
  // for the digest again.
  bool ended = false;
  zip_error_t error;
  std::string message;  // why a read failed, in our words
  bool cancelled = false;

  // May return fewer bytes than asked; a signal that interrupts the read leads to another try, and
  // 0 means end of file.
  size_t readSome(char* data, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd.get(), data, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw Error(common::osError("read", name, errno));
    }
  }

  [[noreturn]] void changed() const { throw Error(name + " changed while the pack archive was written"); }

  zip_int64_t read(char* data, zip_uint64_t size) {
    ctx.check();
    if (ended) return 0;
    const uint64_t total = static_cast<uint64_t>(expected.Bytes);
    // Reading stops at the declared size: with 10 bytes expected and 4 copied, a request for 8192
    // reads at most 6, and the next call finds 0 left and runs the end check.
    size_t want = static_cast<size_t>(std::min<uint64_t>({size, total - copied, kReadBuffer}));
    if (want == 0) {
      // At the declared end the file must end too, with the declared digest.
      char extra;
      // The one-byte probe catches a file that grew, the digest one altered at the same length.
      // The manifest's digest is lowered first, so its letter case does not matter.
      if (readSome(&extra, 1) != 0 || hash.hex() != common::asciiLower(expected.SHA256)) changed();
      ended = true;
      return 0;
    }
    size_t n = readSome(data, want);
    // The file ended before its declared size.
    if (n == 0) changed();
    hash.update(data, n);
    copied += n;
    return static_cast<zip_int64_t>(n);
  }

  // Answers libzip's source protocol: a byte count or 0 on success, -1 with the error field set on
  // failure. Exceptions thrown here are turned into -1 by memberCallback.
  zip_int64_t command(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        // Seeking is not offered, so libzip has to read the member front to back. The -1 ends the
        // argument list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      case ZIP_SOURCE_OPEN:
        // Opening rewinds and clears the running state, so a repeated pass is checked from the
        // first byte again.
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw Error(common::osError("seek", name, errno));
        hash.reset();
        copied = 0;
        ended = false;
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
      // Nothing is freed: the object belongs to the vector in WriteArchive, not to libzip.
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        // The size comes from the manifest, and read() holds the file to it.
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        st->size = static_cast<zip_uint64_t>(expected.Bytes);
        st->mtime = mtime;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, length);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// Exceptions must not unwind through libzip's C frames. The reason is kept in the source, libzip
// sees a plain read error, and WriteArchive looks the reason up after zip_close fails.
zip_int64_t memberCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto& source = *static_cast<MemberSource*>(state);
  try {
    return source.command(data, length, cmd);
  } catch (const common::Cancelled&) {
    source.cancelled = true;
  } catch (const std::exception& e) {
    source.message = e.what();
  }
  zip_error_set(&source.error, ZIP_ER_READ, 0);
  return -1;
}

// The archive's name while it is written; removed unless it was published.
class PartialFile {
public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Called once the file is published, so that the destructor has nothing to remove.
  void release() { path_.clear(); }

private:
  std::string path_;
};

// Moves FROM to TO unless something exists at TO; file systems without the no-replace rename get
// a hard link, which refuses an existing name just as well.
void publish(const std::string& from, const std::string& to, const std::string& shown) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  // These two errors are taken to mean that the flag or the call is unsupported; others, such as
  // EEXIST, are reported as they are.
  if (err == EINVAL || err == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    // From here on the link's error is the one that tells why publishing failed.
    err = errno;
  }
  throw Error(common::osError("create", shown, err));
}

}  // namespace

// Hashes each member, builds the manifest from the results and signs it. Nothing is written to the
// folder; the documents are returned in memory for WriteArchive.
SignedPack SignFolder(const common::Context& ctx, const std::string& folder, const std::string& model,
                      const PrivateKey& key) {
  ctx.check();
  const std::string dir = absolutePath(folder);
  ConfinedRoot root(dir);
  std::map<std::string, File> files;
  for (const auto& name : root.list()) {
    // Documents left from an earlier signing are passed over, so a folder that contains them can
    // be signed again.
    if (name == "manifest.json" || name == "manifest.sig") continue;
    if (!isMemberName(name)) {
      std::string allowed;
      for (const auto& member : memberNames()) allowed += (allowed.empty() ? "" : ", ") + member;
      throw Error("unexpected entry " + quote(name) + " in " + dir + ": a pack holds only " + allowed);
    }
    // The type is taken without following links, so a link gets its own message before openRegular
    // is tried.
    unsigned type = root.type(name);
    if (type == S_IFLNK)
      throw Error(quote(name) + " in " + dir + " is a symbolic link; pack members must be regular files");
    if (type != S_IFREG) throw Error(quote(name) + " in " + dir + " is not a regular file");
    FileDescriptor fd = root.openRegular(name);
    FdSource source(fd.get(), dir + "/" + name);
    files[name] = digest(ctx, source);
  }

  SignedPack out;
  out.ManifestBytes = manifestDocument(model, files);
  out.Signature = common::encodeBase64(key.sign(out.ManifestBytes)) + "\n";
  // The new documents go through the same manifest() call as in Install, with the signer's own
  // public key, so whatever it rejects fails here, before an archive exists.
  out.Pack = manifest(out.ManifestBytes, out.Signature, key.publicKey());
  out.Pack.Directory = dir;
  return out;
}

void WriteArchive(const common::Context& ctx, const SignedPack& pack, const std::string& output) {
  ctx.check();
  const std::string target = absolutePath(output);
  const std::string dir = common::parentDir(target);
  struct stat st {};
  // An early answer, before any packing work; publish() still refuses a name that appears later.
  if (::lstat(target.c_str(), &st) == 0) throw Error(common::osError("create", output, EEXIST));
  if (errno != ENOENT) throw Error(common::osError("create", output, errno));
  if (::stat(dir.c_str(), &st) != 0) throw Error(common::osError("create", output, errno));
  if (!S_ISDIR(st.st_mode)) throw Error(common::osError("create", output, ENOTDIR));

  // Members are opened now, each checked again as it is read into the archive.
  ConfinedRoot root(pack.Pack.Directory);
  // Declared before the archive and so destroyed after it, because libzip holds raw pointers to
  // these objects. The unique_ptr keeps each address fixed while the vector grows.
  std::vector<std::unique_ptr<MemberSource>> sources;
  for (const auto& [name, file] : pack.Pack.Manifest.Files) {
    FileDescriptor fd = root.openRegular(name);
    struct stat member {};
    if (::fstat(fd.get(), &member) != 0) throw Error(common::osError("stat", root.path() + "/" + name, errno));
    sources.push_back(std::make_unique<MemberSource>(ctx, std::move(fd), name, file, member.st_mtime));
  }

  // Kept in the target's folder so that the rename or link stays on one file system; "p.zip"
  // becomes ".p.zip.partial-" plus 12 hex digits. Being declared before the archive, it is
  // unlinked after the archive is discarded.
  PartialFile partial(dir + "/." + std::filesystem::path(target).filename().string() + ".partial-" +
                      common::hex(common::randomBytes(6)));
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(partial.path().c_str(), ZIP_CREATE | ZIP_EXCL, &code),
                                                         zip_discard);
  if (!archive) throw Error(common::wrapMessage("create " + partial.path(), zipMessage(code)));

  auto add = [&](const std::string& name, zip_source_t* source) {
    if (source == nullptr) throw Error(common::wrapMessage(name, zip_strerror(archive.get())));
    zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // libzip takes ownership of a source only when the add succeeds, so a refused one is freed
      // here.
      zip_source_free(source);
      throw Error(common::wrapMessage(name, zip_strerror(archive.get())));
    }
    auto at = static_cast<zip_uint64_t>(index);
    // Network weights hardly shrink; stored, they cost no time to pack or to install.
    bool network = name.starts_with("image.onnx") || name.starts_with("text.onnx");
    // The mode goes in the upper 16 bits, where regularEntry looks for it: 0100644 is stored as
    // 0x81A40000.
    if (zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0 ||
        (network && zip_set_file_compression(archive.get(), at, ZIP_CM_STORE, 0) != 0))
      throw Error(common::wrapMessage(name, zip_strerror(archive.get())));
  };
  // The final 0 leaves the buffer with the caller, so the pack's strings must stay unchanged until
  // zip_close has read them.
  add("manifest.json", zip_source_buffer(archive.get(), pack.ManifestBytes.data(), pack.ManifestBytes.size(), 0));
  add("manifest.sig", zip_source_buffer(archive.get(), pack.Signature.data(), pack.Signature.size(), 0));
  for (const auto& source : sources)
    add(source->name, zip_source_function(archive.get(), memberCallback, source.get()));

  // Everything is compressed and written here; libzip keeps its own temporary file until done.
  if (zip_close(archive.get()) != 0) {
    // A failed zip_close leaves the handle open for the unique_ptr to discard. A member's own
    // reason, cancellation included, takes precedence over libzip's general message.
    std::string message = zip_strerror(archive.get());
    for (const auto& source : sources) {
      if (source->cancelled) throw common::Cancelled();
      if (!source->message.empty()) throw Error(source->message);
    }
    throw Error(common::wrapMessage("write " + output, message));
  }
  // A successful zip_close has already freed the handle; discarding it as well would free it
  // twice.
  archive.release();

  // Reopened because libzip has closed its own file; the data must reach the disk before the final
  // name does.
  FileDescriptor written(::open(partial.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (written.get() < 0 || ::fsync(written.get()) != 0) throw Error(common::osError("sync", partial.path(), errno));
  written.close();
  // Last point at which cancelling leaves no archive behind.
  ctx.check();
  publish(partial.path(), target, output);
  partial.release();
  FileDescriptor folderFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort, so that the new name survives a crash; the archive is already published, and a
  // failure is not reported.
  if (folderFd.get() >= 0) ::fsync(folderFd.get());
}

}  // namespace ondalux::vision
