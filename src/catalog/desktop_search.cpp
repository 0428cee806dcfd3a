#include "catalog/desktop_search.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "catalog/sql.h"
#include "common/util.h"

namespace ondalux::catalog {

namespace {

using Clock = std::chrono::steady_clock;

int stopWhenDone(void* context) { return static_cast<const Context*>(context)->cancelled() ? 1 : 0; }

int waitUntilDone(void* context, int) {
  // The writer's checkpoint may hold the file for a moment; wait for it only within the deadline.
  if (static_cast<const Context*>(context)->cancelled()) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 1;
}

/// Runs F(db) on the connection with CTX's deadline checked inside statements and while the
/// file is busy; the connection's own busy timeout comes back afterwards.
template <class F>
auto bounded(Connection& conn, const Context& ctx, F&& f) {
  return conn.withDB(ctx, [&](SQLite::Database& db) {
    sqlite3* handle = db.getHandle();
    sqlite3_progress_handler(handle, 1000, stopWhenDone, const_cast<Context*>(&ctx));
    sqlite3_busy_handler(handle, waitUntilDone, const_cast<Context*>(&ctx));
    struct Restore {
      sqlite3* handle;
      ~Restore() {
        sqlite3_progress_handler(handle, 0, nullptr, nullptr);
        sqlite3_busy_timeout(handle, 5000);
      }
    } restore{handle};
    try {
      return f(db);
    } catch (const SQLite::Exception&) {
      // An interrupted statement reports itself as such; the caller only needs to know it stopped.
      if (ctx.cancelled()) throw common::Cancelled();
      throw;
    }
  });
}

// contains_ascii(text, needle): NEEDLE occurs in TEXT with ASCII letters compared without case,
// as the pages' name filter compares them; bytes, not characters, so any name works.
void containsASCII(sqlite3_context* context, int, sqlite3_value** values) {
  auto* text = sqlite3_value_text(values[0]);
  auto* needle = sqlite3_value_text(values[1]);
  if (!text || !needle) return sqlite3_result_int(context, 0);
  int n = sqlite3_value_bytes(values[0]), m = sqlite3_value_bytes(values[1]);
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (int i = 0; i + m <= n; ++i) {
    int j = 0;
    while (j < m && lower(text[i + j]) == lower(needle[j])) ++j;
    if (j == m) return sqlite3_result_int(context, 1);
  }
  sqlite3_result_int(context, 0);
}

/// Up to this many matches are ordered by reading just their rows; more than this and the
/// matches are dense enough that the scan in page order finds the first twenty soon.
constexpr int kFewMatches = 2000;

}  // namespace

void DesktopSearchStore::CheckReadable(const Context& ctx) {
  int version = bounded(conn_, ctx, [](SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); });
  if (version > kSchemaVersion) throw common::Error(kNewerCatalog);
}

std::string DesktopSearchStore::BoundedSetting(const Context& ctx, const std::string& key) {
  return bounded(conn_, ctx, [&](SQLite::Database& db) { return settingValue(db, key); });
}

std::vector<Photo> DesktopSearchStore::NameMatches(const Context& ctx, const std::string& text, int limit) {
  // The name filter and default order of the photo pages, without their count of every match.
  // The matches are found first on the small name index alone (it holds each row's rowid); the
  // page order then reads only their rows, and the full photo only for the page itself.
  return bounded(conn_, ctx, [&](SQLite::Database& db) {
    sqlite3_create_function_v2(db.getHandle(), "contains_ascii", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               containsASCII, nullptr, nullptr, nullptr);
    std::vector<int64_t> rows;
    {
      auto st = statement(db, "SELECT rowid AS photo_row FROM photos WHERE contains_ascii(name, ?) LIMIT ?", text,
                          kFewMatches + 1);
      while (st.executeStep()) rows.push_back(st.getColumn("photo_row").getInt64());
    }
    std::vector<Photo> out;
    if (rows.empty()) return out;
    bool dense = rows.size() > static_cast<size_t>(kFewMatches);
    std::string which = "contains_ascii(name, ?)";
    if (!dense) {
      which = "rowid IN (?";
      for (size_t i = 1; i < rows.size(); ++i) which += ",?";
      which += ")";
    }
    std::string query = std::string("SELECT ") + kPhotoColumns + " FROM (SELECT rowid AS r FROM photos WHERE " + which +
                        " ORDER BY processed DESC, id LIMIT ?) pg JOIN photos p ON p.rowid = pg.r"
                        " LEFT JOIN categories c ON c.id = p.category_id ORDER BY p.processed DESC, p.id";
    SQLite::Statement st(db, query);
    int i = 1;
    if (dense) {
      st.bind(i++, text);
    } else {
      for (int64_t row : rows) st.bind(i++, row);
    }
    st.bind(i, limit);
    while (st.executeStep()) out.push_back(scanPhoto(st));
    return out;
  });
}

std::vector<Photo> DesktopSearchStore::PhotosNamed(const Context& ctx, const std::vector<std::string>& ids) {
  std::set<std::string> distinct;
  for (const auto& id : ids)
    if (common::ValidID(id)) distinct.insert(id);
  if (distinct.empty()) return {};
  std::string query = std::string("SELECT ") + kPhotoColumns + kPhotoFrom + " WHERE p.id IN (";
  for (size_t i = 0; i < distinct.size(); ++i) query += i ? ",?" : "?";
  query += ")";
  return bounded(conn_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, query);
    int i = 1;
    for (const auto& id : distinct) st.bind(i++, id);
    std::vector<Photo> out;
    while (st.executeStep()) out.push_back(scanPhoto(st));
    return out;
  });
}

}  // namespace ondalux::catalog

namespace ondalux::catalog {

void DesktopSearchStore::ReleaseMemory() {
  conn_.withDB(Context(), [](SQLite::Database& db) { sqlite3_db_release_memory(db.getHandle()); });
}

}  // namespace ondalux::catalog
