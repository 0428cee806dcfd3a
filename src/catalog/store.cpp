/*
 * Opens, closes and copies the catalog file, and keeps a second writer out with an flock on a
 * separate lock file. Open takes that lock first, then clears leftovers, creates the file,
 * connects and migrates, and hands the lock to the Store last. The two connect functions skip all
 * this and only open a connection. Each base part is handed the same connection, which the Store
 * owns.
 */
#include "catalog/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "catalog/sql.h"
#include "common/files.h"

namespace ondalux::catalog {

using common::Error;

namespace {

constexpr const char* kLockHeld = "another Ondalux process is using this catalog; quit it first";

common::FileDescriptor lockWriter(const std::string& dir) {
  std::string path = dir + "/" + kLockFile;
  common::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw Error(common::osError("open", path, errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which gets its own message; other
  // errors report the system's reason.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw Error(kLockHeld);
    throw Error(common::osError("flock", path, errno));
  }
  return fd;
}

}  // namespace

common::FileDescriptor takeWriterLock(const std::string& dir) { return lockWriter(dir); }

// Bases are initialised before members, so they take the connection from the still unmoved
// parameter; moving the unique_ptr afterwards leaves the object at its address.
Store::Store(std::unique_ptr<Connection> connection, std::string path)
    : SettingStore(*connection),
      JobStore(*connection),
      PhotoStore(*connection),
      PageStore(*connection),
      EmbeddingStore(*connection),
      CategoryStore(*connection),
      CollectionStore(*connection),
      ExploreStore(*connection),
      DuplicateReviewStore(*connection),
      ReviewStore(*connection),
      VectorSpaceStore(*connection),
      DesktopSearchStore(*connection),
      ExportStore(*connection),
      RunStore(*connection),
      StatisticsStore(*connection),
      TransferStore(*connection),
      TagStore(*connection),
      TimelineStore(*connection),
      connection_(std::move(connection)),
      path_(std::move(path)) {}

Store::~Store() {
  try {
    Close();
  } catch (...) {
  }
}

bool Store::closed() const { return connection_->closed(); }

std::shared_ptr<Store> Store::connectFile(const std::string& path, bool readOnly) {
  std::string abs;
  try {
    abs = std::filesystem::absolute(path).string();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return std::shared_ptr<Store>(new Store(Connection::open(abs, readOnly), abs));
}

void requireCatalog(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir + "/" + kCatalogFile, ec)) throw Error("no Ondalux catalog in " + dir);
}

std::shared_ptr<Store> Store::connect(const std::string& dir, bool readOnly) {
  return connectFile(dir + "/" + kCatalogFile, readOnly);
}

std::shared_ptr<Store> Store::Open(const Context& ctx, const std::string& dir, const common::Clock& clock) {
  common::makeDirs(dir, 0700);
  // Closing the descriptor releases the lock when opening fails.
  common::FileDescriptor lock = lockWriter(dir);
  removeRestoreLeftovers(dir);
  std::string file = dir + "/" + kCatalogFile;
  common::FileDescriptor created(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!created.valid()) throw Error(common::osError("open", file, errno));
  // Closed before SQLite opens the file, because closing any descriptor of a file drops the POSIX
  // locks the process holds on it.
  created.close();
  auto store = connectFile(file, false);
  store->connection_->setClock(clock);
  try {
    store->migrate(ctx, dir);
  } catch (...) {
    store->Close();
    throw;
  }
  store->lockFD_ = std::move(lock);
  return store;
}

void Store::Close() {
  std::lock_guard lock(connection_->mutex());
  std::vector<std::string> errors;
  try {
    connection_->close();
  } catch (const std::exception& e) {
    errors.push_back(e.what());
  }
  // Comes after closing the connection, so that the next writer is not let in while this one still
  // works. A second call finds the descriptor invalid and skips the block.
  if (lockFD_.valid()) {
    if (::flock(lockFD_.get(), LOCK_UN) != 0) errors.push_back(common::osError("unlock", kLockFile, errno));
    lockFD_.close();
  }
  if (!errors.empty()) throw Error(common::joinMessages(errors));
}

void Store::Backup(const Context& ctx, const std::string& target) {
  ctx.check();
  // Outside the try block: when the target cannot be created, the cleanup must not delete a file
  // that was there before.
  common::createExclusive(target);
  try {
    connection_->withDB(ctx, [&](SQLite::Database& db) { statement(db, "VACUUM INTO ?", target).exec(); });
  } catch (...) {
    ::unlink(target.c_str());
    throw;
  }
}

}  // namespace ondalux::catalog
