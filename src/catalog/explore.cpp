/*
 * Reads facts about every photo for the explore views in one pass over the photos table. One
 * method returns complete records with category names joined in; the other hands each metadata
 * text to a callback without copying it. Both run with the connection held and stop when the
 * context is cancelled.
 */
#include "catalog/explore.h"

#include "catalog/sql.h"

namespace ondalux::catalog {

std::vector<catalog::PhotoFacts> ExploreStore::PhotoFacts(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // The left join keeps photos without a category; their category id and name come back as empty
    // strings.
    auto st = statement(
        db,
        "SELECT p.id, p.name, COALESCE(p.category_id, '') AS category, COALESCE(c.name, '') AS category_name, "
        "p.metadata "
        "FROM photos p LEFT JOIN categories c ON c.id = p.category_id");
    std::vector<catalog::PhotoFacts> out;
    while (st.executeStep()) {
      ctx.check();
      out.push_back({st.getColumn("id").getString(), st.getColumn("name").getString(),
                     st.getColumn("category").getString(), st.getColumn("category_name").getString(),
                     st.getColumn("metadata").getString()});
    }
    return out;
  });
}

void ExploreStore::PhotoMetadata(const Context& ctx, const std::function<void(std::string_view)>& each) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    auto st = statement(db, "SELECT metadata FROM photos");
    for (std::size_t row = 0; st.executeStep(); ++row) {
      // A deadline reads the clock: once every few thousand rows is often enough.
      if (row % 4096 == 0) ctx.check();
      // The view points into SQLite's own buffer, which the next step may overwrite, so the
      // callback must copy whatever it keeps.
      const SQLite::Column metadata = st.getColumn("metadata");
      each(std::string_view(static_cast<const char*>(metadata.getText()), std::size_t(metadata.getBytes())));
    }
  });
}

}  // namespace ondalux::catalog
