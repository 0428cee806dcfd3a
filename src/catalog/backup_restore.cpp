// Restoring a catalog backup over the live catalog, for the command-line tool.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "catalog/store_db.h"
#include "common/directory.h"
#include "common/files.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;

namespace {

constexpr const char* kSeparateBackup = "choose a separate SQLite backup";
constexpr const char* kSchemaUnsupported = "snapshot schema is not supported by this Ondalux version";
constexpr const char* kIntegrity = "snapshot failed SQLite integrity check";
constexpr const char* kNotCatalog = "snapshot is not an Ondalux catalog";
constexpr const char* kReading = "another process is reading the catalog; quit it before restore";
constexpr const char* kInUse = "catalog is still in use; quit Ondalux and desktop search";

// Follows symbolic links, so a link that points to the live catalog yields the catalog's own
// device and inode in RestoreBackup.
struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error(common::osError("stat", path, errno));
  return st;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Proves that the file is a catalog this program can open and migrate.
void checkBackup(const Context& ctx, Store& backup) {
  int64_t version = 0;
  try {
    version = backup.withDB([](SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt64(); });
  } catch (const common::Error&) {
    throw Error(kSchemaUnsupported);
  }
  // SQLite reports 0 for a database whose user_version was never set, so an unrelated database
  // stops here.
  if (version < 1 || version > kSchemaVersion) throw Error(kSchemaUnsupported);
  std::string check;
  try {
    check = backup.withDB([](SQLite::Database& db) { return db.execAndGet("PRAGMA quick_check").getString(); });
  } catch (const common::Error&) {
    throw Error(kIntegrity);
  }
  if (check != "ok") throw Error(kIntegrity);
  try {
    // The result is dropped; the call matters only for whether it throws.
    backup.Stats(ctx);
  } catch (const common::Cancelled&) {
    // Passed on unchanged, or a cancelled restore would be reported as a file that is not a
    // catalog.
    throw;
  } catch (const std::exception& e) {
    throw Error(common::wrapMessage(kNotCatalog, e.what()));
  }
}

// What a restore writes: the staging copy and the snapshot in progress are hidden files of this
// prefix (with the journals SQLite keeps beside them), so an interrupted restore leaves nothing
// under a name that looks finished.
constexpr std::string_view kWorkPrefix = ".restore-";
constexpr std::string_view kSnapshotPrefix = "before-restore-";
constexpr std::string_view kSnapshotSuffix = ".sqlite3";
constexpr std::string_view kJournalSuffix = "-journal";

// A snapshot name as an earlier version wrote it in place: digits between prefix and suffix.
bool snapshotName(std::string_view name) {
  if (!name.starts_with(kSnapshotPrefix) || !name.ends_with(kSnapshotSuffix)) return false;
  std::string_view digits = name.substr(kSnapshotPrefix.size());
  digits.remove_suffix(kSnapshotSuffix.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Moves the finished snapshot TEMP to FINAL, never over an existing file.
void publishSnapshot(const std::string& temp, const std::string& final) {
  common::FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) throw Error(common::osError("sync", temp, errno));
  if (::link(temp.c_str(), final.c_str()) != 0) throw Error(common::osError("link", final, errno));
  ::unlink(temp.c_str());
}

}  // namespace

void removeRestoreLeftovers(const std::string& dir) {
  std::vector<std::string> doomed;
  for (const std::string& entry : common::Directory(dir).names()) {
    std::string_view name = entry;
    if (name.starts_with(kWorkPrefix)) {
      doomed.emplace_back(name);
    } else if (name.ends_with(kJournalSuffix) && snapshotName(name.substr(0, name.size() - kJournalSuffix.size()))) {
      // A snapshot with a journal beside it was cut short while being written.
      doomed.emplace_back(name);
      doomed.emplace_back(name.substr(0, name.size() - kJournalSuffix.size()));
    }
  }
  for (const auto& name : doomed) ::unlink((dir + "/" + name).c_str());
}

std::string RestoreBackup(const Context& ctx, const std::string& dir, const std::string& backupPath) {
  // Before the lock: taking it would leave a lock file in a folder that holds no catalog.
  requireCatalog(dir);
  common::FileDescriptor lock = takeWriterLock(dir);
  std::string catalogPath = dir + "/" + kCatalogFile;
  struct stat live = statOf(catalogPath);
  struct stat chosen = statOf(backupPath);
  if (!S_ISREG(chosen.st_mode) || (chosen.st_dev == live.st_dev && chosen.st_ino == live.st_ino))
    throw Error(kSeparateBackup);
  removeRestoreLeftovers(dir);

  std::string work = dir + "/" + std::string(kWorkPrefix) + common::newID();
  std::string staging = work + ".sqlite3";
  std::string partialSnapshot = work + ".before.sqlite3";
  bool staged = false;
  struct RemoveWork {
    const std::string& staging;
    const std::string& snapshot;
    bool& keepStaging;
    ~RemoveWork() {
      if (!keepStaging) ::unlink(staging.c_str());
      ::unlink(snapshot.c_str());
    }
  } removeWork{staging, partialSnapshot, staged};

  {
    auto backup = Store::connectFile(backupPath, true);
    checkBackup(ctx, *backup);
    backup->Backup(ctx, staging);
    backup->Close();
  }

  auto current = Store::connectFile(catalogPath, false);
  std::string snapshot =
      dir + "/" + std::string(kSnapshotPrefix) + std::to_string(common::now()) + std::string(kSnapshotSuffix);
  current->Backup(ctx, partialSnapshot);
  publishSnapshot(partialSnapshot, snapshot);
  try {
    int busy =
        current->withDB([](SQLite::Database& db) { return db.execAndGet("PRAGMA wal_checkpoint(TRUNCATE)").getInt(); });
    if (busy != 0) throw Error(kReading);
    current->Close();
    if (exists(catalogPath + "-wal") || exists(catalogPath + "-shm")) throw Error(kInUse);
    if (::rename(staging.c_str(), catalogPath.c_str()) != 0) throw Error(common::osError("rename", staging, errno));
    staged = true;
  } catch (const std::exception& e) {
    throw RestoreError(e.what(), snapshot);
  }
  return snapshot;
}

}  // namespace ondalux::catalog
