/*
 * Computes a summary of the catalog and a cached count of ready photos with and without a vector
 * in one space. Stats gathers its figures in separate queries and hands the ascending distances
 * from assigned to summarizeDistances. Coverage counts everything in slices on its first call or
 * for another space; after that, temporary triggers note the ids of changed photos and only those
 * are read again. Its map, total and change notes are shared by all callers and guarded by one
 * mutex.
 */
#include "catalog/statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "catalog/photo_changes.h"
#include "catalog/photos.h"
#include "catalog/sql.h"

namespace ondalux::catalog {

using json = nlohmann::ordered_json;

void to_json(json& j, const Count& c) {
  j = json::object();
  // Tag sources are counted by label alone, so their entries carry no id.
  if (!c.ID.empty()) j["id"] = c.ID;
  j["label"] = c.Label;
  j["count"] = c.Count;
}

void to_json(json& j, const Statistics& s) {
  // With no distances, mean and median are written as null rather than left out.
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

// The input must be ascending, because the median is taken by position. An empty input gives a
// zeroed histogram and no mean or median.
void summarizeDistances(const std::vector<double>& sorted, Statistics& out) {
  out.Histogram.fill(0);
  double sum = 0;
  for (double d : sorted) {
    // Bins are 0.02 wide from 1.1 up: 1.15 gives 2.5 and lands in bin 2, while 1.05 gives -3 and
    // is left out of the histogram but still counts in the mean. The range is checked before the
    // cast, since converting a negative double to size_t is undefined.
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
  // An odd count takes the same element twice (n = 5: index 2 and 2), an even one the middle pair
  // (n = 4: 1 and 2).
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
  // One flag per possible rowid links the two index scans: a highest rowid of 7 needs 8 flags, and
  // an empty table still gets one.
  int64_t last = db.execAndGet("SELECT coalesce(max(rowid), 0) FROM photos").getInt64();
  std::vector<bool> categorized(static_cast<size_t>(last) + 1);
  // Rows added by another process meanwhile fall outside and count as not categorised.
  auto at = [&](int64_t rowid) { return rowid >= 0 && rowid <= last; };
  // INDEXED BY makes SQLite fail rather than pick another plan. The loop depends on this index's
  // order, which puts the rows of a category next to each other.
  SQLite::Statement rows(
      db, "SELECT category_id, rowid AS photo_row FROM photos INDEXED BY by_category WHERE category_id IS NOT NULL");
  const int categoryColumn = rows.getColumnIndex("category_id"), rowColumn = rows.getColumnIndex("photo_row");
  std::string current;
  int64_t run = 0;
  while (rows.executeStep()) {
    const char* id = rows.getColumn(categoryColumn).getText();
    // A run is stored when the category changes: for a, a, b the 2 for a is stored on reaching b,
    // and b's own count after the loop. The text is copied to current because the next step
    // invalidates the pointer.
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
    // The odd-looking "distance IS NULL = 0" matches the first column of by_distance, so SQLite
    // can go straight to the dated part of the index and read it in order. Without the index,
    // preparing this throws and the catch takes over.
    SQLite::Statement st(db,
                         "SELECT rowid AS photo_row, distance FROM photos INDEXED BY by_distance"
                         " WHERE distance IS NULL = 0 AND distance IS NOT NULL ORDER BY distance");
    const int distanceRow = st.getColumnIndex("photo_row"), distanceColumn = st.getColumnIndex("distance");
    while (st.executeStep())
      if (int64_t r = st.getColumn(distanceRow).getInt64(); at(r) && categorized[static_cast<size_t>(r)])
        out.distances.push_back(st.getColumn(distanceColumn).getDouble());
    return out;
  } catch (const SQLite::Exception&) {
    // The failure may come after some rows were collected, and the query below reads them all
    // again.
    out.distances.clear();
  }
  SQLite::Statement st(db, "SELECT distance FROM photos WHERE category_id IS NOT NULL AND distance IS NOT NULL");
  while (st.executeStep()) out.distances.push_back(st.getColumn("distance").getDouble());
  std::sort(out.distances.begin(), out.distances.end());
  return out;
}

}  // namespace

// The connection is released between the queries, so a write from another thread can fall between
// two figures; they are not one snapshot.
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
      // Categories without photos are left out of the distribution.
      auto it = a.perCategory.find(st.getColumn("id").getString());
      if (it != a.perCategory.end())
        s.Distribution.push_back(Count{st.getColumn("id").getString(), st.getColumn("name").getString(), it->second});
    }
    // A stable sort keeps categories with equal counts in position order.
    std::stable_sort(s.Distribution.begin(), s.Distribution.end(),
                     [](const Count& a, const Count& b) { return a.Count > b.Count; });
  });
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    // Counts tag rows, so a photo with three tags from a source adds 3 here but only 1 to Tagged.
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

namespace {

// Every write that can change whether a photo counts as ready, or whether it has a vector.
constexpr const char* kCoverageFunction = "ondalux_coverage_changed";
// TEMP triggers live with the connection, not in the catalog file, and fire for writes made on
// this connection. The function name in the text must match kCoverageFunction. Edits report the
// old and the new id, since a row can move from one photo to another and both then need a fresh
// look. Photo edits count only for id and status, so assigning a category notes nothing.
constexpr const char* kCoverageTriggers = R"(
CREATE TEMP TRIGGER IF NOT EXISTS coverage_photo_add AFTER INSERT ON main.photos
  BEGIN SELECT ondalux_coverage_changed(NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS coverage_photo_edit AFTER UPDATE OF id, status ON main.photos
  BEGIN SELECT ondalux_coverage_changed(OLD.id); SELECT ondalux_coverage_changed(NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS coverage_photo_remove AFTER DELETE ON main.photos
  BEGIN SELECT ondalux_coverage_changed(OLD.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS coverage_link_add AFTER INSERT ON main.root_photos
  BEGIN SELECT ondalux_coverage_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS coverage_link_edit AFTER UPDATE ON main.root_photos
  BEGIN SELECT ondalux_coverage_changed(OLD.photo_id); SELECT ondalux_coverage_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS coverage_link_remove AFTER DELETE ON main.root_photos
  BEGIN SELECT ondalux_coverage_changed(OLD.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS coverage_vector_add AFTER INSERT ON main.embeddings
  BEGIN SELECT ondalux_coverage_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS coverage_vector_edit AFTER UPDATE ON main.embeddings
  BEGIN SELECT ondalux_coverage_changed(OLD.photo_id); SELECT ondalux_coverage_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS coverage_vector_remove AFTER DELETE ON main.embeddings
  BEGIN SELECT ondalux_coverage_changed(OLD.photo_id); END;
)";

// One photo as the coverage counts it: ready and present in a source, and with a vector.
constexpr const char* kCoverageColumns =
    "SELECT p.rowid AS at, p.id AS id, "
    "EXISTS(SELECT 1 FROM embeddings e WHERE e.photo_id = p.id AND e.space = ?) AS indexed FROM photos p "
    "WHERE p.status = ? AND EXISTS(SELECT 1 FROM root_photos rp WHERE rp.photo_id = p.id AND rp.present = 1)";

struct CoverageRow {
  std::string ID;
  bool Indexed = false;
};

CoverageRow scanCoverageRow(SQLite::Statement& st) {
  return CoverageRow{st.getColumn("id").getString(), st.getColumn("indexed").getInt() != 0};
}

}  // namespace

// The counted photos of one space, by id, with whether each has a vector there.
struct StatisticsStore::Counted {
  std::mutex mu;
  std::string space;                              // mu
  std::unordered_map<std::string, bool> indexed;  // mu: the ready photos
  int64_t withVector = 0;                         // mu
  PhotoChanges changes;

  // Past this many changed photos one count of everything is cheaper.
  std::size_t limit() const { return 4096 + indexed.size() / 4; }

  // An empty NOW means the photo no longer counts. The old contribution is taken out before the
  // new one is added, so setting the same value twice is harmless and withVector stays the number
  // of true entries.
  void set(const std::string& id, std::optional<bool> now) {
    auto it = indexed.find(id);
    if (it != indexed.end()) {
      withVector -= it->second;
      if (!now) {
        indexed.erase(it);
        return;
      }
      it->second = *now;
    } else if (now) {
      indexed.emplace(id, *now);
    }
    if (now) withVector += *now;
  }
};

StatisticsStore::StatisticsStore(Connection& connection)
    : StorePart(connection), counted_(std::make_unique<Counted>()) {}

// Defined here because unique_ptr needs the complete Counted to delete it.
StatisticsStore::~StatisticsStore() = default;

// Counts in one pass without touching the cache, holding the connection throughout.
std::pair<int64_t, int64_t> StatisticsStore::uncached(const Context& ctx, const std::string& space) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db, kCoverageColumns, space, photo_status::Ready);
    std::pair<int64_t, int64_t> out;
    while (st.executeStep()) {
      if (out.first % 1024 == 0) ctx.check();
      ++out.first;
      out.second += scanCoverageRow(st).Indexed;
    }
    return out;
  });
}

std::pair<int64_t, int64_t> StatisticsStore::Coverage(const Context& ctx, const std::string& space) {
  Counted& c = *counted_;
  std::lock_guard lock(c.mu);
  // A failure can lose ids already taken from the change notes as well as slices not yet read, so
  // the catch covers both ways of counting.
  try {
    enum {
      Current,
      Uncached,
      Full
    } step = conn_.withDB(ctx, [&](SQLite::Database& db) {
      // Rows written in an open transaction may still be rolled back, so a count made now must not
      // enter the cache.
      if (PhotoChanges::inTransaction(db)) return Uncached;
      PhotoChanges::Taken taken;
      if (c.changes.tracking() && c.space == space) {
        taken = c.changes.take(db);
        if (!taken.All && taken.IDs.empty()) return Current;
      }
      if (!c.changes.tracking() || c.space != space || taken.All) {
        // Noting starts before the count: a photo written meanwhile is read again next time.
        c.changes.start(db, kCoverageFunction, kCoverageTriggers, 4096);
        c.space = space;
        c.indexed.clear();
        c.withVector = 0;
        return Full;
      }
      SQLite::Statement st(db, std::string(kCoverageColumns) + " AND p.id = ?");
      // An id that yields no row was deleted, is not ready or is in no source any more, and leaves
      // the map.
      for (const auto& id : taken.IDs) {
        rebind(st, space, photo_status::Ready, id);
        c.set(id, st.executeStep() ? std::optional<bool>(scanCoverageRow(st).Indexed) : std::nullopt);
      }
      // The limit follows the map's size: 8,000 photos allow 4096 + 2000 = 6096 noted changes.
      c.changes.limit(c.limit());
      return Current;
    });
    if (step == Uncached) return uncached(ctx, space);
    if (step == Full) {
      // In slices by id, each with the connection held only for itself, so that a search or a
      // page is not kept waiting behind the whole count.
      const std::string slice = std::string(kCoverageColumns) + " AND p.rowid > ? ORDER BY p.rowid LIMIT 4096";
      // Each slice starts after the last rowid read, so rows added or removed between slices don't
      // shift the rest. With 5,000 photos the slices hold 4096 and 904; a short slice ends the
      // loop, and exactly 4096 photos take a second, empty one.
      int64_t after = 0;
      for (bool more = true; more;) {
        more = conn_.withDB(ctx, [&](SQLite::Database& db) {
          SQLite::Statement st = statement(db, slice, space, photo_status::Ready, after);
          int n = 0;
          for (; st.executeStep(); ++n) {
            CoverageRow row = scanCoverageRow(st);
            c.set(row.ID, row.Indexed);
            after = st.getColumn("at").getInt64();
          }
          return n == 4096;
        });
        ctx.check();
        // The connection is not fair: a pause lets whoever waits for it take it between slices.
        if (more) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      c.changes.limit(c.limit());
    }
  } catch (...) {
    // Counts that may have missed a photo are never used again.
    c.changes.stop();
    throw;
  }
  return {static_cast<int64_t>(c.indexed.size()), c.withVector};
}

}  // namespace ondalux::catalog
