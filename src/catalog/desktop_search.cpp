#include "catalog/desktop_search.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "catalog/sql.h"
#include "catalog/store.h"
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

}  // namespace

void DesktopSearchStore::CheckReadable(const Context& ctx) {
  int version = bounded(conn_, ctx, [](SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); });
  if (version > kSchemaVersion) throw common::Error(kNewerCatalog);
}

std::string DesktopSearchStore::BoundedSetting(const Context& ctx, const std::string& key) {
  return bounded(conn_, ctx, [&](SQLite::Database& db) {
    auto st = statement(db, "SELECT value FROM settings WHERE key = ?", key);
    return st.executeStep() ? st.getColumn(0).getString() : std::string();
  });
}

std::vector<Photo> DesktopSearchStore::NameMatches(const Context& ctx, const std::string& text, int limit) {
  // The name filter and default order of the photo pages, without their count of every match.
  std::string query = std::string("SELECT ") + kPhotoColumns + kPhotoFrom +
                      " WHERE instr(lower(p.name), lower(?)) > 0 ORDER BY p.processed DESC, p.id LIMIT ?";
  return bounded(conn_, ctx, [&](SQLite::Database& db) {
    auto st = statement(db, query, text, limit);
    std::vector<Photo> out;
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
