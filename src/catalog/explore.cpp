/*
 * Reads every photo in one pass over a left join, so a photo without a category still yields a
 * row, with empty category fields.
 */
#include "catalog/explore.h"

#include "catalog/sql.h"

namespace ondalux::catalog {

std::vector<catalog::PhotoFacts> ExploreStore::PhotoFacts(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    auto st = statement(db,
                        "SELECT p.id, p.name, COALESCE(p.category_id, ''), COALESCE(c.name, ''), p.metadata "
                        "FROM photos p LEFT JOIN categories c ON c.id = p.category_id");
    std::vector<catalog::PhotoFacts> out;
    while (st.executeStep()) {
      // Asked on every row, not just once, because the read covers the whole catalog.
      ctx.check();
      out.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString(),
                     st.getColumn(3).getString(), st.getColumn(4).getString()});
    }
    return out;
  });
}

}  // namespace ondalux::catalog
