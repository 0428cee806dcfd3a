/*
 * Reads and writes single rows of the settings table; settingValue serves callers already holding
 * the database, while SettingStore's methods take the connection themselves.
 */
#include "catalog/settings.h"

#include "catalog/sql.h"

namespace ondalux::catalog {

std::string settingValue(SQLite::Database& db, const std::string& key) {
  SQLite::Statement st = statement(db, "SELECT value FROM settings WHERE key = ?", key);
  // A setting stored as empty text can't be told from a missing one.
  return st.executeStep() ? st.getColumn("value").getString() : std::string();
}

std::string SettingStore::Get(const Context& ctx, const std::string& key) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) { return settingValue(db, key); });
}

void SettingStore::Set(const Context& ctx, const std::string& key, const std::string& value) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    statement(db, "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              key, value)
        .exec();
  });
}

}  // namespace ondalux::catalog
