/*
 * Keeps a list of folder paths in the exports table: paths are added one at a time and read back
 * in order.
 */
#include "catalog/exports.h"

#include "catalog/sql.h"

namespace ondalux::catalog {

void ExportStore::RegisterExport(const Context& ctx, const std::string& path) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    statement(db, "INSERT INTO exports(path) VALUES(?) ON CONFLICT(path) DO NOTHING", path).exec();
  });
}

// Takes the open database, so code already inside withDB can use it without entering the
// connection again.
std::vector<std::string> exportPaths(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT path FROM exports ORDER BY path");
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn("path").getString());
  return out;
}

std::vector<std::string> ExportStore::ExportPaths(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) { return exportPaths(db); });
}

}  // namespace ondalux::catalog
