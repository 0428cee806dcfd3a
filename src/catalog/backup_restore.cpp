// Restoring a catalog backup over the live catalog, for the command-line tool.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "catalog/sql.h"
#include "catalog/statistics.h"
#include "catalog/transfer.h"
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
  if (version < 1 || version > kSchemaVersion) throw Error(kSchemaUnsupported);
  std::string check;
  try {
    check = backup.withDB([](SQLite::Database& db) { return db.execAndGet("PRAGMA quick_check").getString(); });
  } catch (const common::Error&) {
    throw Error(kIntegrity);
  }
  if (check != "ok") throw Error(kIntegrity);
  try {
    backup.Stats(ctx);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(common::wrapMessage(kNotCatalog, e.what()));
  }
}

}  // namespace

std::string RestoreBackup(const Context& ctx, const std::string& dir, const std::string& backupPath) {
  // Before the lock: taking it would leave a lock file in a folder that holds no catalog.
  requireCatalog(dir);
  common::FileDescriptor lock = takeWriterLock(dir);
  std::string catalogPath = dir + "/" + kCatalogFile;
  struct stat live = statOf(catalogPath);
  struct stat chosen = statOf(backupPath);
  if (!S_ISREG(chosen.st_mode) || (chosen.st_dev == live.st_dev && chosen.st_ino == live.st_ino))
    throw Error(kSeparateBackup);

  std::string staging = dir + "/.restore-" + common::newID() + ".sqlite3";
  bool staged = false;
  struct RemoveStaging {
    const std::string& path;
    bool& keep;
    ~RemoveStaging() {
      if (!keep) ::unlink(path.c_str());
    }
  } removeStaging{staging, staged};

  {
    auto backup = Store::connectFile(backupPath, true);
    checkBackup(ctx, *backup);
    backup->Backup(ctx, staging);
    backup->Close();
  }

  auto current = Store::connectFile(catalogPath, false);
  std::string snapshot = dir + "/before-restore-" + std::to_string(common::now()) + ".sqlite3";
  current->Backup(ctx, snapshot);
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
