#pragma once
// The catalog's own side of the database: the connection, statement helpers and the SQL pieces
// the parts share. Only the catalog and its tests include this header; every other layer goes
// through the parts' operations. It knows no part: each part's source sees this header, its own
// header and the records it returns.

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/VariadicBind.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/part.h"
#include "common/clock.h"

namespace ondalux::catalog {

struct Assignment;  // categories.h
struct Category;    // categories.h
struct Filter;      // filters.h
struct Job;         // jobs.h
struct Photo;       // photos.h
struct Query;       // collections.h
struct Root;        // photos.h

/// Translates the exceptions of the SQLite binding into common::Error; a common::Error (NoRows
/// and Cancelled included) passes through unchanged. Call it inside a catch block.
[[noreturn]] void rethrowDB();

/// The one connection of a Store. Every statement of the process runs on it, one at a time; a
/// transaction holds it for its whole length.
class Connection {
public:
  explicit Connection(std::unique_ptr<SQLite::Database> db);
  ~Connection();
  /// Opens the database file at the absolute PATH with the catalog's connection settings.
  static std::unique_ptr<Connection> open(const std::string& path, bool readOnly);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs F(db) with the connection held once CTX is checked. Whatever F throws leaves as
  /// rethrowDB translates it. F must not keep the reference.
  template <class F>
  auto withDB(const Context& ctx, F&& f) -> decltype(f(std::declval<SQLite::Database&>())) {
    std::lock_guard lock(mu_);
    try {
      ctx.check();
      return f(database());
    } catch (...) {
      rethrowDB();
    }
  }

  /// withDB inside one transaction (BEGIN IMMEDIATE); any exception rolls it back.
  template <class F>
  auto transaction(const Context& ctx, F&& f) -> decltype(f(std::declval<SQLite::Database&>())) {
    return withDB(ctx, [&](SQLite::Database& db) -> decltype(f(db)) {
      db.exec("BEGIN IMMEDIATE");
      try {
        if constexpr (std::is_void_v<decltype(f(db))>) {
          f(db);
          db.exec("COMMIT");
        } else {
          auto result = f(db);
          db.exec("COMMIT");
          return result;
        }
      } catch (...) {
        db.tryExec("ROLLBACK");
        throw;
      }
    });
  }

  /// Closes the database; every later call fails with "catalog is closed".
  void close();
  bool closed() const;
  /// Held across a close so that it cannot overlap a statement.
  std::recursive_mutex& mutex() const { return mu_; }

  /// The time every written row records, in milliseconds since the Unix epoch.
  int64_t now() const { return clock_->nowMillis(); }
  /// CLOCK must outlive the connection.
  void setClock(const common::Clock& clock) { clock_ = &clock; }

private:
  SQLite::Database& database();

  mutable std::recursive_mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  const common::Clock* clock_ = &common::systemClock();
};

// Statements.

/// QUERY prepared on DB with ARGS bound to its placeholders in order.
template <class Query, class... A>
SQLite::Statement statement(SQLite::Database& db, const Query& query, const A&... args) {
  SQLite::Statement st(db, query);
  SQLite::bind(st, args...);
  return st;
}

/// Runs ST; a row that refers to a missing one fails with MISSING instead of the engine's text.
int execReferencing(SQLite::Statement& st, const char* missing);

/// ST reset and bound to ARGS again, for a statement run once per item.
template <class... A>
SQLite::Statement& rebind(SQLite::Statement& st, const A&... args) {
  st.reset();
  SQLite::bind(st, args...);
  return st;
}

/// Binds BYTES as a blob; an empty view is a zero-length blob even without a pointer, never NULL.
void bindBlob(SQLite::Statement& st, int index, std::string_view bytes);

/// The bytes of a blob column; empty for a zero-length blob or NULL.
std::string blobOf(const SQLite::Column& column);

/// Throws "entry no longer exists or limit reached" when a statement that must touch a row
/// touched none.
void changed(int affectedRows);

// Jobs.

/// The job row's columns in `jobs`; every query that returns jobs selects exactly these.
inline constexpr const char* kJobColumns = "id, kind, target, state, total, processed, failed, detail, started, ended";

/// Reads the job row at the statement's current step, by column name.
Job scanJob(SQLite::Statement& st);

/// Reads the job ID; throws NoRows when there is none.
Job readJob(SQLite::Database& db, const std::string& id);

// Sources and photo rows.

/// The sixteen values of the photo row, selected from `photos p LEFT JOIN categories c`.
/// Every query that returns photos selects exactly these; scanPhoto reads them by name.
inline constexpr const char* kPhotoColumns =
    "p.id, p.path, p.name, p.size, p.modified, p.digest, p.status, p.problem, p.processed, "
    "coalesce(p.category_id, '') AS category, coalesce(c.name, '') AS category_name, p.manual, p.distance, "
    "p.assigned_space, p.metadata, "
    "EXISTS(SELECT 1 FROM root_photos rp WHERE rp.photo_id = p.id AND rp.present = 1) AS present";
inline constexpr const char* kPhotoFrom = " FROM photos p LEFT JOIN categories c ON c.id = p.category_id";

/// Reads the photo row at the statement's current step by column name; throws when the metadata
/// is not JSON.
Photo scanPhoto(SQLite::Statement& st);

/// Inside a transaction: inserts ROOT, or when its path is known, keeps that row (with the new
/// path text) and returns it with its existing id.
Root addRoot(SQLite::Database& db, const Root& root);

/// Inside a transaction: writes PHOTO (insert, or rewrite of the file facts of an existing id),
/// deletes everything derived from the old file content and stores THUMB when non-empty.
/// An automatic category is cleared on rewrite; a manual one is kept.
void savePhoto(SQLite::Database& db, const Photo& photo, std::string_view thumb);
/// savePhoto recording PROCESSED (Unix milliseconds) as the time the file was read.
void savePhoto(SQLite::Database& db, const Photo& photo, std::string_view thumb, int64_t processed);

// Selections.

/// A value bound to one "?" placeholder.
using Arg = std::variant<std::string, int64_t, double>;
using Args = std::vector<Arg>;

/// A query condition over the photos table (named `p`) and its arguments in placeholder order.
struct Condition {
  std::string SQL;  // begins with " WHERE 1"
  catalog::Args Args;
};

/// The condition selecting FILTER's photos; values are only ever bound, never spliced in.
/// Sort, offset and limit do not affect it.
Condition filterSQL(const Filter& filter);

/// filterSQL's condition for counting: the same photos, with an album matched from its members
/// (a page query keeps filterSQL's form, which walks an order's index and tests membership).
Condition countSQL(const Filter& filter);

/// "?,?,?" for IDS and the ids as arguments. Throws "invalid photo selection" unless there are
/// 1 to 20,000 distinct valid ids.
Condition idsArgs(const std::vector<std::string>& ids);

/// Binds ARGS to the statement's placeholders starting at FIRST (1-based).
void bindArgs(SQLite::Statement& st, const Args& args, int first = 1);

/// Runs QUERY (which selects the photo row) and reads every row; one unreadable row fails all.
std::vector<Photo> photos(SQLite::Database& db, const std::string& query, const Args& args);

/// A photo's capture date as the indexes by_captured and by_category_captured hold it: the
/// metadata's `captured` text, NULL when there is none (or the metadata is not JSON).
inline constexpr const char* kCapturedKey =
    "(CASE WHEN json_valid(p.metadata) THEN json_extract(p.metadata, '$.captured') END)";

/// The photo rows from OFFSET (at most LIMIT) of the photos matching FILTER in the capture-date
/// order of its sort, TOTAL of them in all: the dated ones newest (or oldest) first, ties by id in
/// the same direction, then the undated ones by id.
std::vector<Photo> capturedPhotos(SQLite::Database& db, const Filter& filter, int64_t limit, int64_t offset,
                                  int64_t total);

// Categories and assignments.

/// Inserts C as a new row at POSITION with C.ID; database errors propagate.
void insertCategory(SQLite::Database& db, const Category& c, int64_t position);

/// Inserts the built-in default categories at positions 0, 1, 2 ...; runs inside the
/// caller's transaction.
void seed(SQLite::Database& db);

/// Writes A into the photo's row on DB, inside whatever transaction the caller holds. With
/// ONLY_IF_AUTOMATIC a manual or missing photo is left alone silently; without it a missing
/// photo fails with "entry no longer exists or limit reached".
void assign(SQLite::Database& db, const std::string& photoID, const Assignment& a, bool onlyIfAutomatic);

// Readers that more than one part answers from.

/// The registered export folders in byte order of their paths.
std::vector<std::string> exportPaths(SQLite::Database& db);

/// The stored value of the setting KEY; empty when there is none.
std::string settingValue(SQLite::Database& db, const std::string& key);

/// The newest searches, newest first, at most kHistoryLimit of them.
std::vector<Query> searchHistory(SQLite::Database& db);

// Embeddings.

/// Throws "invalid embedding size" unless BLOB holds a whole, non-empty number of floats.
void checkVectorBlob(std::string_view blob);

/// Stores BLOB as the one embedding of PHOTOID, replacing its vector in any space, inside
/// whatever transaction the caller holds.
void putEmbedding(SQLite::Database& db, const std::string& photoID, const std::string& space, std::string_view blob);

/// Records PROBLEM as the photo's last analysis failure in SPACE; an empty PROBLEM clears the
/// record only when it was made in that same SPACE.
void setAnalysisFailure(SQLite::Database& db, const std::string& photoID, const std::string& space,
                        const std::string& problem);

// Full-text ranking.

/// The FTS5 auxiliary function every connection has: PHRASE_FACTS(index, WHAT) for a query of
/// one phrase gives, for WHAT 0, the times the phrase occurs in the current row; for 1 and 2,
/// the row count and token count of the whole index, as bm25 reads them.
inline constexpr const char* kPhraseFacts = "ondalux_phrase_facts";

/// The token count of a row stored in an FTS5 `_docsize` table's `sz` blob (one column).
int64_t documentTokens(const SQLite::Column& sz);

// Schema.

/// The statements that create schema version V (1 to kSchemaVersion), in order.
const char* schemaStatements(int version);

}  // namespace ondalux::catalog
