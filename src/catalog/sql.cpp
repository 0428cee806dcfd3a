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

namespace {

void phraseFacts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int argc, sqlite3_value** argv) {
  int what = argc == 1 ? sqlite3_value_int(argv[0]) : -1;
  int rc = SQLITE_OK;
  sqlite3_int64 value = 0;
  if (what == 0) {
    Fts5PhraseIter it;
    int column = 0, offset = 0;
    rc = api->xPhraseFirst(fts, 0, &it, &column, &offset);
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++value;
  } else if (what == 1) {
    rc = api->xRowCount(fts, &value);
  } else if (what == 2) {
    rc = api->xColumnTotalSize(fts, -1, &value);
  } else {
    sqlite3_result_error(out, "phrase facts: unknown question", -1);
    return;
  }
  if (rc != SQLITE_OK) sqlite3_result_error_code(out, rc);
  else sqlite3_result_int64(out, value);
}

// Full-text search ranks its matches itself (see tags.cpp), from facts only FTS5 can give.
void addPhraseFacts(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  if (!api || api->iVersion < 2 || api->xCreateFunction(api, kPhraseFacts, nullptr, phraseFacts, nullptr) != SQLITE_OK)
    throw Error("the SQLite library lacks full-text search");
}

}  // namespace

int64_t documentTokens(const SQLite::Column& sz) {
  // SQLite's variable-length integer: seven bits a byte, high bit set on all but the last, and
  // a ninth byte of eight bits.
  const auto* p = static_cast<const unsigned char*>(sz.getBlob());
  int n = sz.getBytes();
  uint64_t v = 0;
  for (int i = 0; i < n && i < 9; ++i) {
    if (i == 8) return static_cast<int64_t>((v << 8) | p[i]);
    v = (v << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) return static_cast<int64_t>(v);
  }
  throw Error("damaged full-text index");
}

Connection::Connection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

std::unique_ptr<Connection> Connection::open(const std::string& path, bool readOnly) {
  try {
    // Opened by file name rather than a file: URI, so "#", "?" and "%" in the path stay literal.
    int flags = readOnly ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
    auto db = std::make_unique<SQLite::Database>(path, flags | SQLITE_OPEN_NOMUTEX);
    db->exec("PRAGMA busy_timeout = 5000");
    db->exec("PRAGMA foreign_keys = 1");
    addPhraseFacts(db->getHandle());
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
