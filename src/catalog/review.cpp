// The review counters, the triage candidates, the category gallery and a photo's tags.

#include "catalog/review.h"

#include <nlohmann/json.hpp>

#include "catalog/names.h"
#include "catalog/sql.h"
#include "common/error.h"

namespace ondalux::catalog {

void to_json(nlohmann::ordered_json& j, const CategoryCover& c) {
  j = nlohmann::ordered_json{{"id", c.ID},           {"name", c.Name},     {"query", c.Query}, {"count", c.Count},
                             {"matches", c.Matches}, {"cutoff", c.Cutoff}, {"cover", c.Cover}, {"coverAt", c.CoverAt}};
}

void to_json(nlohmann::ordered_json& j, const CategoryGallery& g) {
  j = nlohmann::ordered_json{{"cards", nlohmann::ordered_json::array()},
                             {"totalCategories", g.TotalCategories},
                             {"totalPhotos", g.TotalPhotos},
                             {"matchingPhotos", g.MatchingPhotos}};
  for (const auto& c : g.Cards) j["cards"].push_back(c);
}

ReviewVersion ReviewStore::GetReviewVersion(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT rules, embeddings FROM review_version WHERE id = 1");
    if (!st.executeStep()) throw common::NoRows();
    return ReviewVersion{st.getColumn("rules").getInt64(), st.getColumn("embeddings").getInt64()};
  });
}

std::vector<TriageCandidate> ReviewStore::TriageCandidates(const Context& ctx, const std::string& space,
                                                           const Filter& filter) {
  Filter uncategorized = filter;
  uncategorized.Category = kUncategorized;
  Condition c = filterSQL(uncategorized);
  // The first rule that applies decides the queue.
  std::string query =
      "SELECT p.id, CASE"
      " WHEN p.status = 'unreadable' THEN 'failed'"
      " WHEN p.status <> 'ready' OR NOT EXISTS(SELECT 1 FROM root_photos rp WHERE rp.photo_id = p.id AND "
      "rp.present = 1) THEN 'unavailable'"
      " WHEN af.photo_id IS NOT NULL THEN 'failed'"
      " WHEN p.manual <> 0 THEN 'manual'"
      " WHEN p.assigned_space <> '' AND p.assigned_space = ? THEN 'unmatched'"
      " ELSE 'pending' END AS triage_state, coalesce(af.problem, p.problem) AS triage_problem"
      " FROM photos p LEFT JOIN analysis_failures af ON af.photo_id = p.id AND af.space = ?" +
      c.SQL + (filter.Sort == "name" ? " ORDER BY p.name COLLATE NOCASE, p.id" : " ORDER BY p.processed DESC, p.id");
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, query);
    st.bind(1, space);
    st.bind(2, space);
    bindArgs(st, c.Args, 3);
    std::vector<TriageCandidate> out;
    while (st.executeStep()) {
      if (out.size() % 1024 == 0) ctx.check();
      out.push_back(TriageCandidate{st.getColumn("id").getString(), st.getColumn("triage_state").getString(),
                                    st.getColumn("triage_problem").getString()});
    }
    return out;
  });
}

CategoryGallery ReviewStore::GetCategoryGallery(const Context& ctx, const std::string& query, const std::string& sort,
                                                const std::string& model, const std::vector<std::string>& tags,
                                                bool allTags) {
  Filter tagFilter;
  tagFilter.Tags = tags;
  tagFilter.AllTags = allTags;
  Condition c = filterSQL(tagFilter);
  const bool tagged = !tags.empty();
  std::string text = trimUnicodeSpace(query);
  std::string order = sort == "count"       ? "matches DESC, c.name_key, c.id"
                      : sort == "threshold" ? "cutoff, c.name_key, c.id"
                                            : "c.name_key, c.id";
  std::string sql =
      "WITH cand AS (SELECT p.id, p.category_id, p.processed,"
      " EXISTS(SELECT 1 FROM thumbs t WHERE t.photo_id = p.id) AS thumb FROM photos p" +
      c.SQL +
      " AND p.category_id IS NOT NULL),"
      " ranked AS (SELECT cand.*, row_number() OVER (PARTITION BY category_id ORDER BY thumb DESC, processed DESC,"
      " id) AS rn, count(*) OVER (PARTITION BY category_id) AS n FROM cand)"
      " SELECT c.id, c.name, c.query, (SELECT count(*) FROM photos x WHERE x.category_id = c.id) AS photo_count,"
      " coalesce(r.n, 0) AS matches, CASE WHEN ? = 'siglip2' THEN c.siglip ELSE c.clip END AS cutoff,"
      " CASE WHEN r.thumb THEN r.id ELSE '' END AS cover, coalesce(r.processed, 0) AS cover_processed"
      " FROM categories c LEFT JOIN ranked r ON r.category_id = c.id AND r.rn = 1"
      " WHERE (? = '' OR instr(c.name_key, lower(?)) > 0 OR instr(lower(c.query), lower(?)) > 0)" +
      std::string(tagged ? " AND coalesce(r.n, 0) > 0" : "") + " ORDER BY " + order;
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    CategoryGallery g;
    SQLite::Statement st(db, sql);
    bindArgs(st, c.Args);
    int next = static_cast<int>(c.Args.size()) + 1;
    st.bind(next++, model);
    for (int i = 0; i < 3; ++i) st.bind(next++, text);
    while (st.executeStep()) {
      CategoryCover card{st.getColumn("id").getString(),     st.getColumn("name").getString(),
                         st.getColumn("query").getString(),  st.getColumn("photo_count").getInt64(),
                         st.getColumn("matches").getInt64(), st.getColumn("cutoff").getDouble(),
                         st.getColumn("cover").getString(),  st.getColumn("cover_processed").getInt64()};
      g.MatchingPhotos += card.Matches;
      g.Cards.push_back(std::move(card));
    }
    SQLite::Statement totals(db,
                             "SELECT (SELECT count(*) FROM categories) AS categories, "
                             "(SELECT count(*) FROM photos WHERE category_id IS NOT NULL) AS categorized");
    totals.executeStep();
    g.TotalCategories = totals.getColumn("categories").getInt64();
    g.TotalPhotos = totals.getColumn("categorized").getInt64();
    return g;
  });
}

}  // namespace ondalux::catalog
