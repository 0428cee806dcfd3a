#include "library/export.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <future>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <set>

#include "catalog/names.h"
#include "common/sha256.h"
#include "common/directory.h"
#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/files.h"
#include "common/parallel.h"
#include "common/util.h"
#include "media/media.h"

namespace ondalux::library {

namespace {

using catalog::Photo;
using common::Error;
using common::FileDescriptor;

constexpr size_t kCopyChunk = 1 << 20;
constexpr const char* kTempPrefix = ".ondalux-";
constexpr const char* kTempSuffix = ".part";

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Opens NAME (one path element) beneath the folder DIR without following any link; kernels
// without openat2 get openat with O_NOFOLLOW, which confines a single element all the same.
int openBeneath(int dir, const std::string& name, int flags, mode_t mode = 0) {
  // O_NOFOLLOW guards just the last path element, so the fallback below is confined only if NAME
  // has no slash. EXDEV is also what openat2 reports for a path that leaves its folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "..") {
    errno = EXDEV;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 rejects a nonzero mode when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // With these resolve flags openat2 may return EAGAIN when a rename happens at the same time,
    // so the call is repeated.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS && errno != EPERM) return -1;
    return ::openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
  }
}

bool isDirectoryEntry(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The confined handle of the folder NAME in DIR, or an invalid one when NAME is no folder.
FileDescriptor openFolder(int dir, const std::string& name) {
  // The entry itself is examined, so a link to a folder does not count as one. The open repeats
  // the condition through its flags in case the entry changes in between.
  if (!isDirectoryEntry(dir, name)) return FileDescriptor();
  return FileDescriptor(openBeneath(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool isTempName(const std::string& name) {
  const size_t prefix = std::char_traits<char>::length(kTempPrefix);
  const size_t suffix = std::char_traits<char>::length(kTempSuffix);
  // The exact length, 9 + 36 + 5 = 50, and the valid ID in the middle keep a user's file such as
  // .ondalux-notes.part from matching. The length test also comes first so that substr stays in
  // range.
  return name.size() == prefix + 36 + suffix && name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix) &&
         common::ValidID(std::string_view(name).substr(prefix, 36));
}

// Removes the temporary copies a killed process left in the folder DIR. One job runs at a
// time under the catalog's writer lock, so none of them is still being written.
void removeLeftovers(int dir, bool subfolders) {
  std::vector<std::string> temps, folders;
  for (auto& [name, type] : common::Directory(dir).entries()) {
    if (isTempName(name)) temps.push_back(name);
    else if (subfolders && (type == common::EntryType::Directory || type == common::EntryType::Unknown))
      folders.push_back(name);
  }
  for (const auto& t : temps) {
    struct stat st {};
    if (::fstatat(dir, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ::unlinkat(dir, t.c_str(), 0);
  }
  for (const auto& f : folders) {
    FileDescriptor sub = openFolder(dir, f);
    if (sub.valid()) removeLeftovers(sub.get(), false);
  }
}

// Whether NAME in DIR is a regular file of SIZE bytes whose content has DIGEST.
bool sameFile(const common::Context& ctx, int dir, const std::string& name, int64_t size, const std::string& digest) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size != size)
    return false;
  FileDescriptor fd(openBeneath(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  media::Reader reader(ctx, fd.get());
  common::Sha256 sha;
  std::vector<char> buf(kCopyChunk);
  int64_t total = 0;
  while (size_t n = reader.read(buf.data(), buf.size())) {
    sha.update(buf.data(), n);
    total += static_cast<int64_t>(n);
    if (total > size) return false;
  }
  return total == size && sha.hex() == digest;
}

// Removes the temporary file when the copy leaves, whatever happened.
struct TempName {
  int dir;
  std::string name;
  ~TempName() {
    // An empty name means the file has been handed on and nothing is to be removed.
    if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const ExportPreview& p) {
  j = nlohmann::ordered_json{{"destination", p.Destination},
                             {"total", p.Total},
                             {"skipped", p.Skipped},
                             {"bytes", p.Bytes},
                             {"folders", p.Folders}};
}

// Gives the error number instead of -1, so publishPhoto() can tell EEXIST from other failures.
// linkat does not replace an existing name, which is what prevents overwriting.
int systemLink(int dir, const char* from, const char* to) { return ::linkat(dir, from, dir, to, 0) == 0 ? 0 : errno; }

std::string PreparedExport::directory() const { return joinPath(Folder, kExportFolder); }

std::string exportSubfolder(const Photo& photo, bool group) {
  // "." stands for the export folder itself; Run() creates no subfolder for it.
  if (!group) return ".";
  return photo.CategoryName.empty() ? catalog::kUncategorized : photo.CategoryName;
}

std::string exportName(const Photo& photo) {
  if (catalog::ValidateName(photo.Name)) return photo.Name;
  size_t dot = photo.Name.rfind('.');
  // A rejected name ending in .JPG becomes the photo's ID followed by .jpg; one without a dot
  // becomes the ID alone.
  return photo.ID + (dot == std::string::npos ? std::string() : common::asciiLower(photo.Name.substr(dot)));
}

std::pair<PreparedExport, ExportPreview> Export::Prepare(const common::Context& ctx, catalog::PageStore& pages) const {
  std::vector<Photo> photos = pages.Selection(ctx, Filter);
  std::optional<std::set<std::string>> wanted;
  if (IDs) wanted.emplace(IDs->begin(), IDs->end());
  PreparedExport plan;
  plan.Folder = Folder;
  plan.Group = Group;
  ExportPreview preview;
  preview.Destination = plan.directory();
  for (auto& p : photos) {
    if (wanted && !wanted->count(p.ID)) continue;
    if (!p.Present || p.Status != catalog::photo_status::Ready || p.Digest.empty()) {
      ++preview.Skipped;
      continue;
    }
    ++preview.Total;
    preview.Bytes += p.Size;
    ++preview.Folders[exportSubfolder(p, Group)];
    plan.rows.push_back(std::move(p));
  }
  return {std::move(plan), std::move(preview)};
}

namespace {

// Steps of one copy up to publication: the verified, synced temporary copy in SUBFOLDER, by name.
std::string stagePhoto(const common::Context& ctx, int subfolder, const Photo& photo) {
  media::OpenedPhoto original = media::OpenPhoto(photo.Path);
  if (original.Info.Size != photo.Size || original.Info.Modified != photo.Modified) throw Error(kRescanBeforeExport);

  const std::string tempName = kTempPrefix + common::newID() + kTempSuffix;
  FileDescriptor out(openBeneath(subfolder, tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) throw Error(common::osError("create", tempName, errno));
  TempName temp{subfolder, tempName};

  {
    media::Reader reader(ctx, original.File.get());
    common::Sha256 sha;
    std::vector<char> buf(kCopyChunk);
    const int64_t limit = photo.Size + 1;
    int64_t copied = 0;
    while (copied < limit) {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - copied));
      size_t n = reader.read(buf.data(), want);
      if (n == 0) break;
      sha.update(buf.data(), n);
      if (int err = common::writeAll(out.get(), std::string_view(buf.data(), n)))
        throw Error(common::osError("write", tempName, err));
      // Start writing back what is written so far, so the sync below has little left to wait for.
      ::sync_file_range(out.get(), copied, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
      copied += static_cast<int64_t>(n);
    }
    if (copied != photo.Size || sha.hex() != photo.Digest) throw Error(kChangedDuringCopy);
  }
  if (::fsync(out.get()) != 0) throw Error(common::osError("sync", tempName, errno));
  if (int err = out.close()) throw Error(common::osError("close", tempName, err));
  temp.name.clear();  // the caller owns it now
  return tempName;
}

// Publishes the staged copy TEMPNAME under the photo's name or the first free numbered one; the
// temporary name is removed in every case.
void publishPhoto(const common::Context& ctx, int subfolder, const std::string& tempName, const Photo& photo,
                  const LinkFile& link) {
  // Takes over the staged file. After a successful link this removes just the temporary name, and
  // the content lives on under the new one.
  TempName temp{subfolder, tempName};
  const std::string target = exportName(photo);
  const size_t dot = target.rfind('.');
  const std::string stem = dot == std::string::npos ? target : target.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : target.substr(dot);
  for (int n = 0; n < 1000; ++n) {
    ctx.check();
    // For a.jpg the names tried are a.jpg, a_1.jpg, a_2.jpg and so on up to a_999.jpg.
    std::string candidate = n == 0 ? target : stem + "_" + std::to_string(n) + ext;
    int err = link(subfolder, tempName.c_str(), candidate.c_str());
    if (err == 0) return;
    if (err == EEXIST) {
      // A file that already holds this photo counts as success, so exporting again adds no
      // numbered duplicate.
      if (sameFile(ctx, subfolder, candidate, photo.Size, photo.Digest)) return;
      continue;
    }
    throw Error(common::wrapMessage(kNoHardLinks, common::osError("link", candidate, err)));
  }
  throw Error(kTooManyConflicts);
}

// Copies being staged on their own threads while earlier ones are published in row order.
// Leaving early (an error, a cancellation) waits for them and removes their temporary files.
class StagedCopies {
public:
  struct Entry {
    // Points into the rows of the running export, which therefore have to outlive the entry.
    const Photo* row = nullptr;
    Photo photo;
    // A borrowed descriptor; the entry does not close it.
    int dir = -1;
    std::string failure;  // known before staging: the source changed
    std::future<std::string> staged;
  };

  ~StagedCopies() {
    for (auto& e : entries_) {
      // An entry that failed before staging has no future to wait for.
      if (!e.staged.valid()) continue;
      try {
        // get() waits for the thread. If staging threw, stagePhoto() has already removed its file
        // and the exception can be dropped.
        std::string name = e.staged.get();
        ::unlinkat(e.dir, name.c_str(), 0);
      } catch (...) {
      }
    }
  }
  std::deque<Entry>& entries() { return entries_; }

private:
  std::deque<Entry> entries_;
};

// Copies staged at once: enough to keep the disk busy while others are hashed.
int stagingWidth() { return std::clamp(common::usableProcessors() / 2, 1, 4); }

}  // namespace

void copyPhoto(const common::Context& ctx, int subfolder, const Photo& photo, const LinkFile& link) {
  publishPhoto(ctx, subfolder, stagePhoto(ctx, subfolder, photo), photo, link);
}

void PreparedExport::Run(const common::Context& ctx, catalog::ExportStore& exports, catalog::PhotoStore& photos,
                         catalog::Job& job, const std::function<void()>& progress, const LinkFile& link) const {
  if (rows.empty()) throw Error(kNoReadableOriginals);
  const std::string dir = directory();
  for (const auto& r : rows)
    if (catalog::within(r.Path, dir)) throw Error(kDestinationInsideOriginals);

  char resolved[PATH_MAX];
  if (!::realpath(Folder.c_str(), resolved) || Folder != resolved) throw Error(kExportFolderGone);
  FileDescriptor parent(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.valid()) throw Error(kExportFolderGone);

  auto create = [&] {
    if (::mkdirat(parent.get(), kExportFolder, 0700) != 0)
      throw Error(common::format(kCannotCreateFolder, {kExportFolder, common::osError("mkdir", dir, errno)}));
  };
  std::vector<std::string> registered = exports.ExportPaths(ctx);
  if (std::find(registered.begin(), registered.end(), dir) == registered.end()) {
    create();
    try {
      exports.RegisterExport(ctx, dir);
    } catch (...) {
      ::unlinkat(parent.get(), kExportFolder, AT_REMOVEDIR);
      throw;
    }
  } else {
    // A registered folder the user deleted is made again; its registration stays.
    struct stat st {};
    if (::fstatat(parent.get(), kExportFolder, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) create();
  }

  FileDescriptor top = openFolder(parent.get(), kExportFolder);
  if (!top.valid()) throw Error(kDestinationUnavailable);
  removeLeftovers(top.get(), true);

  job.Total = static_cast<int64_t>(rows.size());
  progress();

  std::map<std::string, FileDescriptor> folders;
  std::string lastDetail;
  StagedCopies staging;
  auto& pending = staging.entries();
  const size_t width = static_cast<size_t>(stagingWidth());
  // Publishes the oldest staged copy (rows are published in their order, so that numbered names
  // follow it) and counts its outcome.
  auto finishOldest = [&] {
    StagedCopies::Entry e = std::move(pending.front());
    pending.pop_front();
    try {
      if (!e.failure.empty()) throw Error(e.failure);
      std::string temp = e.staged.get();
      publishPhoto(ctx, e.dir, temp, e.photo, link);
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& err) {
      ++job.Failed;
      job.Detail = lastDetail = e.row->Name + ": " + err.what();
    }
    // Counted once its outcome is known: a copy the cancellation stopped is neither.
    ++job.Processed;
    progress();
  };

  for (const auto& row : rows) {
    ctx.check();
    StagedCopies::Entry entry;
    entry.row = &row;
    bool same = false;
    try {
      entry.photo = photos.GetPhoto(ctx, row.ID);
      same = entry.photo.Present && entry.photo.Path == row.Path && entry.photo.Digest == row.Digest;
    } catch (const common::NoRows&) {
    }
    if (!same) {
      entry.failure = kSourceChanged;
    } else {
      const std::string sub = exportSubfolder(row, Group);
      if (sub != "." && sub != catalog::kUncategorized && !catalog::ValidateName(sub)) throw Error(kNotPortableFolder);
      entry.dir = top.get();
      if (sub != ".") {
        auto it = folders.find(sub);
        if (it == folders.end()) {
          if (::mkdirat(top.get(), sub.c_str(), 0700) != 0 && errno != EEXIST)
            throw Error(common::format(kSubfolderUnavailable, {catalog::quote(sub)}));
          FileDescriptor fd = openFolder(top.get(), sub);
          if (!fd.valid()) throw Error(common::format(kSubfolderUnavailable, {catalog::quote(sub)}));
          it = folders.emplace(sub, std::move(fd)).first;
        }
        entry.dir = it->second.get();
      }
      entry.staged =
          common::alongside([&ctx, dir = entry.dir, photo = entry.photo] { return stagePhoto(ctx, dir, photo); });
    }
    pending.push_back(std::move(entry));
    while (pending.size() >= width) finishOldest();
  }
  while (!pending.empty()) finishOldest();
  if (job.Failed > 0)
    throw Error(common::format(kCopiesFailed, {std::to_string(job.Failed), std::to_string(job.Total), lastDetail}));
  job.Detail = kCopiesReady + dir;
}

}  // namespace ondalux::library
