#include "catalog/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Exception.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"

namespace ondalux::catalog {

using common::Error;

namespace {

constexpr const char* kLockHeld = "another Ondalux process is using this catalog; quit it first";

int lockWriter(const std::string& dir) {
  std::string path = dir + "/" + kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(common::osError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) throw Error(kLockHeld);
    throw Error(common::osError("flock", path, err));
  }
  return fd;
}

void releaseLock(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

[[noreturn]] void rethrowDB() {
  try {
    throw;
  } catch (const common::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

Store::Store(std::unique_ptr<SQLite::Database> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

Store::~Store() {
  try {
    Close();
  } catch (...) {
  }
}

SQLite::Database& Store::database() {
  if (!db_) throw Error("catalog is closed");
  return *db_;
}

bool Store::closed() const {
  std::lock_guard lock(mu_);
  return !db_;
}

std::shared_ptr<Store> Store::connectFile(const std::string& path, bool readOnly) {
  std::string abs = std::filesystem::absolute(path).string();
  try {
    // Opened by file name rather than a file: URI, so "#", "?" and "%" in the path stay literal.
    int flags = readOnly ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
    auto db = std::make_unique<SQLite::Database>(abs, flags | SQLITE_OPEN_NOMUTEX);
    db->exec("PRAGMA busy_timeout = 5000");
    db->exec("PRAGMA foreign_keys = 1");
    return std::shared_ptr<Store>(new Store(std::move(db), abs));
  } catch (...) {
    rethrowDB();
  }
}

std::shared_ptr<Store> Store::connect(const std::string& dir, bool readOnly) {
  return connectFile(dir + "/" + kCatalogFile, readOnly);
}

std::shared_ptr<Store> Store::Open(const Context& ctx, const std::string& dir) {
  common::makeDirs(dir, 0700);
  int lock = lockWriter(dir);
  try {
    std::string file = dir + "/" + kCatalogFile;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(common::osError("open", file, errno));
    ::close(fd);
    auto store = connectFile(file, false);
    try {
      store->migrate(ctx, dir);
    } catch (...) {
      store->Close();
      throw;
    }
    store->lockFD_ = lock;
    return store;
  } catch (...) {
    releaseLock(lock);
    rethrowDB();
  }
}

void Store::Close() {
  std::lock_guard lock(mu_);
  std::vector<std::string> errors;
  if (db_) {
    try {
      // Let SQLite fold the log back so the file is complete on its own.
      db_.reset();
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
  }
  if (lockFD_ >= 0) {
    if (::flock(lockFD_, LOCK_UN) != 0) errors.push_back(common::osError("unlock", kLockFile, errno));
    ::close(lockFD_);
    lockFD_ = -1;
  }
  if (!errors.empty()) throw Error(common::joinMessages(errors));
}

void Store::Backup(const Context& ctx, const std::string& target) {
  ctx.check();
  common::createExclusive(target);
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "VACUUM INTO ?");
      st.bind(1, target);
      st.exec();
    });
  } catch (...) {
    ::unlink(target.c_str());
    rethrowDB();
  }
}

std::string Store::Get(const Context& ctx, const std::string& key) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT value FROM settings WHERE key = ?");
      st.bind(1, key);
      if (!st.executeStep()) return std::string();
      return st.getColumn(0).getString();
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::Set(const Context& ctx, const std::string& key, const std::string& value) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      st.bind(1, key);
      st.bind(2, value);
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

}  // namespace ondalux::catalog
