#include "catalog/statistics.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"

namespace ondalux::catalog {

using json = nlohmann::ordered_json;

void to_json(json& j, const Count& c) {
  j = json::object();
  if (!c.ID.empty()) j["id"] = c.ID;
  j["label"] = c.Label;
  j["count"] = c.Count;
}

void to_json(json& j, const Statistics& s) {
  auto optional = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
  j = json{{"total", s.Total},
           {"categorized", s.Categorized},
           {"uncategorized", s.Uncategorized},
           {"categories", s.Categories},
           {"tagged", s.Tagged},
           {"sessions", s.Sessions},
           {"distribution", s.Distribution},
           {"tagSources", s.TagSources},
           {"histogram", s.Histogram},
           {"mean", optional(s.Mean)},
           {"median", optional(s.Median)},
           {"recent", s.Recent}};
}

void summarizeDistances(const std::vector<double>& sorted, Statistics& out) {
  out.Histogram.fill(0);
  double sum = 0;
  for (double d : sorted) {
    double bin = std::floor((d - 1.1) / 0.02);
    if (bin >= 0 && bin < kHistogramBins) ++out.Histogram[static_cast<size_t>(bin)];
    sum += d;
  }
  size_t n = sorted.size();
  if (n == 0) {
    out.Mean.reset();
    out.Median.reset();
    return;
  }
  out.Mean = sum / static_cast<double>(n);
  out.Median = (sorted[(n - 1) / 2] + sorted[n / 2]) / 2;
}

namespace {

struct Assigned {
  std::map<std::string, int64_t> perCategory;
  int64_t total = 0;
  std::vector<double> distances;  // ascending: of the photos that have a category and a distance
};

// The categorised photos are read from their index alone (which holds each row's category in
// order), and the distances from the distance index, which lists them in ascending order, so the
// photo rows themselves are never read; a catalog without that index reads and sorts them.
Assigned assigned(SQLite::Database& db) {
  Assigned out;
  int64_t last = db.execAndGet("SELECT coalesce(max(rowid), 0) FROM photos").getInt64();
  std::vector<bool> categorized(static_cast<size_t>(last) + 1);
  // Rows added by another process meanwhile fall outside and count as not categorised.
  auto at = [&](int64_t rowid) { return rowid >= 0 && rowid <= last; };
  SQLite::Statement rows(
      db, "SELECT category_id, rowid AS photo_row FROM photos INDEXED BY by_category WHERE category_id IS NOT NULL");
  const int categoryColumn = rows.getColumnIndex("category_id"), rowColumn = rows.getColumnIndex("photo_row");
  std::string current;
  int64_t run = 0;
  while (rows.executeStep()) {
    const char* id = rows.getColumn(categoryColumn).getText();
    if (run == 0 || current != id) {
      if (run > 0) out.perCategory[current] = run;
      current = id;
      run = 0;
    }
    ++run;
    ++out.total;
    if (int64_t r = rows.getColumn(rowColumn).getInt64(); at(r)) categorized[static_cast<size_t>(r)] = true;
  }
  if (run > 0) out.perCategory[current] = run;
  try {
    SQLite::Statement st(db,
                         "SELECT rowid AS photo_row, distance FROM photos INDEXED BY by_distance"
                         " WHERE distance IS NULL = 0 AND distance IS NOT NULL ORDER BY distance");
    const int distanceRow = st.getColumnIndex("photo_row"), distanceColumn = st.getColumnIndex("distance");
    while (st.executeStep())
      if (int64_t r = st.getColumn(distanceRow).getInt64(); at(r) && categorized[static_cast<size_t>(r)])
        out.distances.push_back(st.getColumn(distanceColumn).getDouble());
    return out;
  } catch (const SQLite::Exception&) {
    out.distances.clear();
  }
  SQLite::Statement st(db, "SELECT distance FROM photos WHERE category_id IS NOT NULL AND distance IS NOT NULL");
  while (st.executeStep()) out.distances.push_back(st.getColumn("distance").getDouble());
  std::sort(out.distances.begin(), out.distances.end());
  return out;
}

}  // namespace

Statistics StatisticsStore::Stats(const Context& ctx) {
  Statistics s;
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement counts(db,
                             "SELECT (SELECT count(*) FROM photos) AS total,"
                             " (SELECT count(*) FROM categories) AS categories,"
                             " (SELECT count(DISTINCT photo_id) FROM tags) AS tagged,"
                             " (SELECT count(*) FROM jobs WHERE kind = 'import') AS sessions");
    counts.executeStep();
    s.Total = counts.getColumn("total").getInt64();
    s.Categories = counts.getColumn("categories").getInt64();
    s.Tagged = counts.getColumn("tagged").getInt64();
    s.Sessions = counts.getColumn("sessions").getInt64();
  });
  Assigned a = conn_.withDB(ctx, [&](SQLite::Database& db) { return assigned(db); });
  s.Categorized = a.total;
  s.Uncategorized = s.Total - s.Categorized;
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT id, name FROM categories ORDER BY position, id");
    while (st.executeStep()) {
      auto it = a.perCategory.find(st.getColumn("id").getString());
      if (it != a.perCategory.end())
        s.Distribution.push_back(Count{st.getColumn("id").getString(), st.getColumn("name").getString(), it->second});
    }
    std::stable_sort(s.Distribution.begin(), s.Distribution.end(),
                     [](const Count& a, const Count& b) { return a.Count > b.Count; });
  });
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT source, count(*) AS n FROM tags GROUP BY source ORDER BY source");
    while (st.executeStep())
      s.TagSources.push_back(Count{"", st.getColumn("source").getString(), st.getColumn("n").getInt64()});
  });
  summarizeDistances(a.distances, s);
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db,
                                     std::string("SELECT ") + kJobColumns +
                                         " FROM jobs WHERE kind = 'import' ORDER BY started DESC, rowid DESC LIMIT ?",
                                     kRecentImports);
    while (st.executeStep()) s.Recent.push_back(scanJob(st));
  });
  return s;
}

}  // namespace ondalux::catalog
