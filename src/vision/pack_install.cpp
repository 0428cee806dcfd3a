/*
 * Installs a signed model archive as a folder named by the pack's ID. Install first indexes and
 * screens the archive's entries, then hands the two manifest documents and the keys to manifest(),
 * and then copies the members through verifyCopy into a temporary folder beside the target. A
 * rename that refuses an existing name publishes the finished folder, so a half-written pack does
 * not appear under its final name. If the target exists at the start or turns up by the rename,
 * the result comes from ValidateDirectory instead. Failures leave as exceptions, and local owners
 * release the archive, descriptors and temporary folder.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "common/error.h"
#include "common/files.h"
#include "vision/disk.h"
#include "vision/pack.h"
#include "vision/pack_files.h"

namespace ondalux::vision {

namespace {

// Folder bit of the DOS attributes, held in the low byte of an entry's external attributes; a Unix
// mode sits in the upper 16 bits.
constexpr uint8_t kDosDirectory = 0x10;

// Reads one decompressed archive entry.
class ZipSource : public Source {
public:
  // The archive must stay open as long as this source, whose handle reads through it. NAME serves
  // the error text.
  ZipSource(zip_t* archive, zip_uint64_t index, const std::string& name) {
    file_ = zip_fopen_index(archive, index, 0);
    if (file_ == nullptr) throw common::Error(common::wrapMessage(name, zip_strerror(archive)));
  }
  // A copy would close the same handle twice.
  ZipSource(const ZipSource&) = delete;
  ZipSource& operator=(const ZipSource&) = delete;
  ~ZipSource() override {
    if (file_ != nullptr) zip_fclose(file_);
  }

  size_t read(char* buffer, size_t size) override {
    zip_int64_t n = zip_fread(file_, buffer, size);
    if (n < 0) throw common::Error(zip_file_strerror(file_));
    return static_cast<size_t>(n);
  }

private:
  zip_file_t* file_ = nullptr;
};

// An entry is a regular file unless its Unix type bits say otherwise; entries written without
// type bits, or by tools of other systems, count as regular unless flagged as a folder.
bool regularEntry(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return false;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // Attributes that cannot be read count against the entry, so Install refuses it.
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (attributes & kDosDirectory) return false;
  if (system == ZIP_OPSYS_UNIX) {
    mode_t mode = static_cast<mode_t>(attributes >> 16);
    // For example 0x81A40000 gives mode 0100644, a regular file, and passes; 0xA1FF0000 gives
    // 0120777, a symbolic link, and fails; zero type bits pass.
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) return false;
  }
  return true;
}

struct Entry {
  // SIZE is what the archive declares; Install compares it with the manifest before copying.
  zip_uint64_t index;
  uint64_t size;
};

// Removes the temporary install folder on every way out of Install.
class TemporaryFolder {
public:
  explicit TemporaryFolder(const std::string& models) {
    // Placed inside the models folder so that the final rename stays on one file system. mkdtemp
    // fills in the X characters in place.
    std::string templ = models + "/.install-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw common::Error(common::osError("mkdir", templ, errno));
    path_ = templ;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  // After a successful rename nothing is left at this path and the call removes nothing. Errors go
  // into a discarded code because a destructor must not throw them.
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

void writeMember(const common::Context& ctx, int dirfd, const std::string& dirPath, const std::string& name,
                 Source& source, uint64_t size, std::string_view sha256) {
  std::string path = dirPath + "/" + name;
  // Created relative to the open folder; O_EXCL makes an existing name an error instead of
  // overwriting it. The joined path is for messages.
  FileDescriptor fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw common::Error(common::osError("open", path, errno));
  try {
    FdSink sink(fd.get(), path);
    verifyCopy(ctx, sink, source, size, sha256);
  } catch (const common::Cancelled&) {
    // Cancellation keeps its own type, so a caller can tell it from a bad member.
    throw;
  } catch (const std::exception& e) {
    throw common::Error(common::wrapMessage(name, e.what()));
  }
  // Contents are flushed before Install renames the folder, so the final name should not survive a
  // crash that lost the data.
  if (::fsync(fd.get()) != 0) throw common::Error(common::osError("sync", path, errno));
  if (int err = fd.close(); err != 0) throw common::Error(common::osError("close", path, err));
}

// No digest is checked here: Install passes the very bytes that manifest() has accepted.
void writeDocument(int dirfd, const std::string& dirPath, const std::string& name, std::string_view bytes) {
  std::string path = dirPath + "/" + name;
  FileDescriptor fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw common::Error(common::osError("open", path, errno));
  FdSink sink(fd.get(), path);
  sink.write(bytes.data(), bytes.size());
  if (::fsync(fd.get()) != 0) throw common::Error(common::osError("sync", path, errno));
  if (int err = fd.close(); err != 0) throw common::Error(common::osError("close", path, err));
}

void makeFolders(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b" once find
    // returns npos, which also ends the loop.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw common::Error(common::osError("mkdir", partial, errno));
  }
  struct stat st {};
  // EEXIST above also covers a plain file of that name, so the end result is checked; stat follows
  // links, so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) != 0) throw common::Error(common::osError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) throw common::Error(common::osError("mkdir", path, ENOTDIR));
}

// Best effort: the pack is already in place when this runs, so a failure is not reported.
void syncFolder(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

Pack Install(const common::Context& ctx, const std::string& archivePath, const std::string& modelsDir,
             const TrustedKeys& keys, std::string_view expectedModel, const Progress& progress,
             const FreeSpace& space) {
  ctx.check();
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code), zip_discard);
  if (!archive) throw common::Error(common::wrapMessage("open " + archivePath, zipMessage(code)));

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > kMaxArchiveEntries)
    throw common::Error("unexpected number of model files");

  // libzip locates names but does not refuse an archive that repeats one: index them here.
  std::map<std::string, Entry> entries;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      throw common::Error("invalid model ZIP entry");
    std::string name = st.name;
    // The duplicate test matters because emplace would silently keep the first entry of a repeated
    // name.
    if (!validMemberName(name) || !regularEntry(archive.get(), i, name) || entries.contains(name))
      throw common::Error("invalid model ZIP entry");
    entries.emplace(name, Entry{i, st.size});
  }

  auto readDocument = [&](const std::string& name, size_t limit) {
    auto it = entries.find(name);
    // The declared size is tested before decompressing, and readLimit is given the same limit for
    // the actual bytes.
    if (it == entries.end() || it->second.size > limit) throw common::Error("missing or oversized " + name);
    ZipSource src(archive.get(), it->second.index, name);
    return readLimit(src, limit);
  };
  std::string manifestBytes = readDocument("manifest.json", kManifestLimit);
  std::string signature = readDocument("manifest.sig", kSignatureLimit);

  Pack pack = manifest(manifestBytes, signature, keys);
  if (!expectedModel.empty() && pack.Manifest.Model != expectedModel)
    throw common::Error("downloaded a different model");

  // Equal counts plus every manifest name present mean the sets match. Three manifest files need
  // five entries, the two documents included: a sixth fails the count, a swapped name fails the
  // lookup.
  bool exact = entries.size() == pack.Manifest.Files.size() + 2;
  for (const auto& [name, file] : pack.Manifest.Files) exact = exact && entries.contains(name);
  if (!exact) throw common::Error("unexpected files in model ZIP");

  std::string models = std::filesystem::absolute(modelsDir).lexically_normal().string();
  if (models.size() > 1 && models.ends_with('/')) models.pop_back();
  makeFolders(models);

  std::string target = models + "/" + pack.ID;
  struct stat existing {};
  // lstat also sees a dangling link, so that counts as existing too.
  if (::lstat(target.c_str(), &existing) == 0) return ValidateDirectory(ctx, target, keys);
  if (errno != ENOENT) throw common::Error(common::osError("stat", target, errno));

  uint64_t required = kInstallHeadroom;
  for (const auto& [name, file] : pack.Manifest.Files) required += static_cast<uint64_t>(file.Bytes);
  diskBudget(space.Available(models), required);

  TemporaryFolder temp(models);
  FileDescriptor tempfd(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tempfd.get() < 0) throw common::Error(common::osError("open", temp.path(), errno));

  for (const auto& [name, file] : pack.Manifest.Files) {
    if (progress) progress("Verifying " + name);
    const Entry& entry = entries.at(name);
    // Compared before any byte of the member is decompressed.
    if (entry.size != static_cast<uint64_t>(file.Bytes)) throw common::Error("unexpected size of " + name);
    ZipSource src(archive.get(), entry.index, name);
    writeMember(ctx, tempfd.get(), temp.path(), name, src, entry.size, file.SHA256);
  }
  // The original bytes are stored, not a re-encoding, because the signature covers them exactly.
  writeDocument(tempfd.get(), temp.path(), "manifest.json", manifestBytes);
  writeDocument(tempfd.get(), temp.path(), "manifest.sig", signature);
  if (::fsync(tempfd.get()) != 0) throw common::Error(common::osError("sync", temp.path(), errno));
  tempfd.close();

  // No replacing: a folder that appeared under the target name meanwhile is validated instead.
  if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Another install may have won the race; the temporary copy is then removed by its owner.
    if (errno == EEXIST) return ValidateDirectory(ctx, target, keys);
    throw common::Error(common::osError("rename", temp.path(), errno));
  }
  syncFolder(models);
  pack.Directory = target;
  return pack;
}

}  // namespace ondalux::vision
