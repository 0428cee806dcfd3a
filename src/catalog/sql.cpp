#include "catalog/sql.h"

#include <sqlite3.h>

#include <exception>

#include "common/error.h"

namespace ondalux::catalog {

using common::Error;

[[noreturn]] void rethrowDB() {
  try {
    throw;
  } catch (const common::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

int execReferencing(SQLite::Statement& st, const char* missing) {
  try {
    return st.exec();
  } catch (const SQLite::Exception& e) {
    if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_FOREIGNKEY) throw Error(missing);
    throw;
  }
}

Connection::Connection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

std::unique_ptr<Connection> Connection::open(const std::string& path, bool readOnly) {
  try {
    // Opened by file name rather than a file: URI, so "#", "?" and "%" in the path stay literal.
    int flags = readOnly ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
    auto db = std::make_unique<SQLite::Database>(path, flags | SQLITE_OPEN_NOMUTEX);
    db->exec("PRAGMA busy_timeout = 5000");
    db->exec("PRAGMA foreign_keys = 1");
    return std::make_unique<Connection>(std::move(db));
  } catch (...) {
    rethrowDB();
  }
}

Connection::~Connection() = default;

SQLite::Database& Connection::database() {
  if (!db_) throw Error("catalog is closed");
  return *db_;
}

void Connection::close() {
  std::lock_guard lock(mu_);
  // Let SQLite fold the log back so the file is complete on its own.
  db_.reset();
}

bool Connection::closed() const {
  std::lock_guard lock(mu_);
  return !db_;
}

void bindBlob(SQLite::Statement& st, int index, std::string_view bytes) {
  // A null pointer would bind SQL NULL, and an empty view may well have one.
  static const char nothing = 0;
  st.bind(index, bytes.empty() ? &nothing : bytes.data(), static_cast<int>(bytes.size()));
}

std::string blobOf(const SQLite::Column& column) {
  const char* bytes = static_cast<const char*>(column.getBlob());
  return bytes ? std::string(bytes, static_cast<size_t>(column.getBytes())) : std::string();
}

void changed(int affectedRows) {
  if (affectedRows == 0) throw Error(kEntryGone);
}

}  // namespace ondalux::catalog
