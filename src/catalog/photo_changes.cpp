// The connection hook behind PhotoChanges.

#include "catalog/photo_changes.h"

#include <sqlite3.h>

#include "catalog/sql.h"
#include "common/error.h"

namespace ondalux::catalog {

namespace {

// SQLite calls this through the triggers; the user data is the PhotoChanges that registered it,
// which must outlive the registration.
void changed(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* changes = static_cast<PhotoChanges*>(sqlite3_user_data(context));
  if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    changes->note(std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  }
  sqlite3_result_null(context);
}

// The value changes when another connection commits to the file, not for writes made on DB itself.
int64_t dataVersion(SQLite::Database& db) {
  SQLite::Statement st(db, "PRAGMA data_version");
  st.executeStep();
  return st.getColumn("data_version").getInt64();
}

}  // namespace

void PhotoChanges::start(SQLite::Database& db, const char* function, const char* triggers, std::size_t limit) {
  {
    // Tracking is off while the function and triggers are set up, so a throw on the way leaves it
    // off. mu_ is released before SQLite runs, because a firing trigger ends in note(), which
    // takes the same lock.
    std::lock_guard lock(mu_);
    tracking_ = false;
    taken_ = Taken{};
  }
  if (sqlite3_create_function_v2(db.getHandle(), function, 1, SQLITE_UTF8, this, changed, nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    throw common::Error(sqlite3_errmsg(db.getHandle()));
  db.exec(triggers);
  const int64_t version = dataVersion(db);
  std::lock_guard lock(mu_);
  dataVersion_ = version;
  limit_ = limit;
  tracking_ = true;
}

bool PhotoChanges::inTransaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

void PhotoChanges::stop() {
  std::lock_guard lock(mu_);
  tracking_ = false;
  taken_ = Taken{};
}

bool PhotoChanges::tracking() {
  std::lock_guard lock(mu_);
  return tracking_;
}

PhotoChanges::Taken PhotoChanges::take(SQLite::Database& db) {
  const int64_t version = dataVersion(db);
  std::lock_guard lock(mu_);
  // Emptying the record also clears All, so single ids are collected again afterwards.
  Taken out = std::exchange(taken_, Taken{});
  if (version != dataVersion_) {
    out.All = true;
    out.IDs.clear();
  }
  return out;
}

void PhotoChanges::limit(std::size_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

void PhotoChanges::note(std::string id) {
  std::lock_guard lock(mu_);
  if (!tracking_ || taken_.All) return;
  taken_.IDs.insert(std::move(id));
  // With a limit of 2, the third distinct id drops the set and leaves only All; repeated ids do
  // not count.
  if (taken_.IDs.size() > limit_) {
    taken_.All = true;
    taken_.IDs.clear();
  }
}

}  // namespace ondalux::catalog
