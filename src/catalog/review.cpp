// The review counters, the triage candidates, the category gallery and a photo's tags.

#include "catalog/review.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "catalog/names.h"
#include "catalog/photo_changes.h"
#include "catalog/sql.h"
#include "common/error.h"

namespace ondalux::catalog {

namespace {

// The queue of a photo without a category: the first rule that applies decides. Its one
// parameter is the active space, as is the one of kTriageFrom.
constexpr const char* kTriageQueue =
    "CASE"
    " WHEN p.status = 'unreadable' THEN 'failed'"
    " WHEN p.status <> 'ready' OR NOT EXISTS(SELECT 1 FROM root_photos rp WHERE rp.photo_id = p.id AND "
    "rp.present = 1) THEN 'unavailable'"
    " WHEN af.photo_id IS NOT NULL THEN 'failed'"
    " WHEN p.manual <> 0 THEN 'manual'"
    " WHEN p.assigned_space <> '' AND p.assigned_space = ? THEN 'unmatched'"
    " ELSE 'pending' END";
// The space is tested in the join and not in a WHERE clause. A photo without a failure in this
// space therefore stays in the result with NULL af columns, and a failure recorded for another
// space does not count.
constexpr const char* kTriageFrom =
    " FROM photos p LEFT JOIN analysis_failures af ON af.photo_id = p.id AND af.space = ?";

// Every write that can change whether a photo waits for triage, its queue, problem or order.
constexpr const char* kTriageFunction = "ondalux_triage_changed";
// TEMP triggers belong to the connection that creates them and report the ids of touched photos
// through the function named above. Edits report the old and the new id, because a row may change
// the photo it belongs to. The photo edit trigger fires only for the columns listed; a column
// newly used by the triage queries has to be added there, or kept rows would go stale.
constexpr const char* kTriageTriggers = R"(
CREATE TEMP TRIGGER IF NOT EXISTS triage_photo_add AFTER INSERT ON main.photos
  BEGIN SELECT ondalux_triage_changed(NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS triage_photo_edit AFTER UPDATE OF id, name, status, problem, processed, category_id,
  manual, assigned_space ON main.photos
  BEGIN SELECT ondalux_triage_changed(OLD.id); SELECT ondalux_triage_changed(NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS triage_photo_remove AFTER DELETE ON main.photos
  BEGIN SELECT ondalux_triage_changed(OLD.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS triage_link_add AFTER INSERT ON main.root_photos
  BEGIN SELECT ondalux_triage_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS triage_link_edit AFTER UPDATE ON main.root_photos
  BEGIN SELECT ondalux_triage_changed(OLD.photo_id); SELECT ondalux_triage_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS triage_link_remove AFTER DELETE ON main.root_photos
  BEGIN SELECT ondalux_triage_changed(OLD.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS triage_failure_add AFTER INSERT ON main.analysis_failures
  BEGIN SELECT ondalux_triage_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS triage_failure_edit AFTER UPDATE ON main.analysis_failures
  BEGIN SELECT ondalux_triage_changed(OLD.photo_id); SELECT ondalux_triage_changed(NEW.photo_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS triage_failure_remove AFTER DELETE ON main.analysis_failures
  BEGIN SELECT ondalux_triage_changed(OLD.photo_id); END;
)";

// The kept row of every photo without a category; both parameters are the space.
std::string triageRowsSQL() {
  // The result ends in an open WHERE clause, so callers can append further AND conditions. The
  // first parameter belongs to the queue, the second to the join. The problem of a failed analysis
  // wins over the photo's own, and the row id is selected as the cursor for reading in slices.
  return std::string("SELECT p.rowid AS at, p.id AS id, p.name AS name, p.processed AS processed, ") + kTriageQueue +
         " AS queue, coalesce(af.problem, p.problem) AS problem" + kTriageFrom +
         // Not through by_category: the slices of a full read walk the rows in rowid order.
         " WHERE +p.category_id IS NULL";
}

TriageRow scanTriageRow(SQLite::Statement& st) {
  return TriageRow{st.getColumn("id").getString(), st.getColumn("name").getString(),
                   st.getColumn("processed").getInt64(), st.getColumn("queue").getString(),
                   st.getColumn("problem").getString()};
}

// ORDER BY p.name COLLATE NOCASE, p.id: ASCII letters folded, bytes compared unsigned.
bool byName(const TriageRow* a, const TriageRow* b) {
  const std::string& x = a->Name;
  const std::string& y = b->Name;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The bytes must be compared as unsigned: where char is signed, the bytes of UTF-8 letters
    // would be negative and sort before ASCII. Only A to Z are folded, so 'B' (66) becomes 98, the
    // same as 'b'.
    auto fold = [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
    };
    unsigned char p = fold(x[i]), q = fold(y[i]);
    if (p != q) return p < q;
  }
  // With equal beginnings the shorter name comes first: "img" before "IMG1".
  if (x.size() != y.size()) return x.size() < y.size();
  // "A.jpg" and "a.jpg" compare equal by name, so the id decides. Without it their order would
  // depend on how the hash map happens to be walked.
  return a->ID < b->ID;
}

// ORDER BY p.processed DESC, p.id.
bool byRecent(const TriageRow* a, const TriageRow* b) {
  // The larger time comes first. Photos processed in the same millisecond fall back to ascending
  // id, which keeps the order the same from one read to the next.
  if (a->Processed != b->Processed) return a->Processed > b->Processed;
  return a->ID < b->ID;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CategoryCover& c) {
  j = nlohmann::ordered_json{{"id", c.ID},           {"name", c.Name},     {"query", c.Query}, {"count", c.Count},
                             {"matches", c.Matches}, {"cutoff", c.Cutoff}, {"cover", c.Cover}, {"coverAt", c.CoverAt}};
}

void to_json(nlohmann::ordered_json& j, const CategoryGallery& g) {
  // The array is created explicitly, so a gallery without cards gives [] and not null.
  j = nlohmann::ordered_json{{"cards", nlohmann::ordered_json::array()},
                             {"totalCategories", g.TotalCategories},
                             {"totalPhotos", g.TotalPhotos},
                             {"matchingPhotos", g.MatchingPhotos}};
  for (const auto& c : g.Cards) j["cards"].push_back(c);
}

ReviewVersion ReviewStore::GetReviewVersion(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT rules, embeddings FROM review_version WHERE id = 1");
    // The counters live in a single row with id 1; if it is absent, the call throws instead of
    // reporting zeros.
    if (!st.executeStep()) throw common::NoRows();
    return ReviewVersion{st.getColumn("rules").getInt64(), st.getColumn("embeddings").getInt64()};
  });
}

std::vector<TriageCandidate> ReviewStore::TriageCandidates(const Context& ctx, const std::string& space,
                                                           const Filter& filter) {
  // Works on a copy whose Category is overwritten, so a category set by the caller has no effect
  // while the other conditions of the filter still apply.
  Filter uncategorized = filter;
  uncategorized.Category = kUncategorized;
  Condition c = filterSQL(uncategorized);
  // An unknown sort value falls back to the most recent first. Both orders end in the id, so ties
  // come out the same way each time.
  std::string query =
      std::string("SELECT p.id AS id, ") + kTriageQueue +
      " AS triage_state, coalesce(af.problem, p.problem) AS triage_problem" + kTriageFrom + c.SQL +
      (filter.Sort == "name" ? " ORDER BY p.name COLLATE NOCASE, p.id" : " ORDER BY p.processed DESC, p.id");
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, query);
    // The placeholders of the queue and the join stand before those of the filter in the text.
    // They take positions 1 and 2, and the filter's arguments start at 3.
    st.bind(1, space);
    st.bind(2, space);
    bindArgs(st, c.Args, 3);
    std::vector<TriageCandidate> out;
    while (st.executeStep()) {
      // Looks for cancellation before the first row is kept and then once per 1024 rows, which
      // keeps the cost per row low.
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
  // An AND is appended to this condition below, so its text has to contain a WHERE clause even
  // when there are no tags.
  Condition c = filterSQL(tagFilter);
  const bool tagged = !tags.empty();
  std::string text = trimUnicodeSpace(query);
  // SORT only picks one of three fixed texts and is never pasted into the statement itself. The
  // name key and the id settle ties.
  std::string order = sort == "count"       ? "matches DESC, c.name_key, c.id"
                      : sort == "threshold" ? "cutoff, c.name_key, c.id"
                                            : "c.name_key, c.id";
  // cand holds the categorized photos that pass the tag filter; ranked numbers them within each
  // category, those with a thumbnail first, then the latest processed. Take a category with A (no
  // thumbnail, processed 900), B (thumbnail, 500) and C (thumbnail, 700): C gets number 1 and
  // becomes the cover, and matches is 3. photo_count ignores the tags. The left join keeps
  // categories without a match, with 0 matches, unless tags were given. The cutoff column depends
  // on the model.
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
    // The filter's placeholders come first in the text because cand does. With two filter
    // arguments the model is bound at 3 and the search text at 4, 5 and 6.
    int next = static_cast<int>(c.Args.size()) + 1;
    st.bind(next++, model);
    for (int i = 0; i < 3; ++i) st.bind(next++, text);
    while (st.executeStep()) {
      CategoryCover card{st.getColumn("id").getString(),     st.getColumn("name").getString(),
                         st.getColumn("query").getString(),  st.getColumn("photo_count").getInt64(),
                         st.getColumn("matches").getInt64(), st.getColumn("cutoff").getDouble(),
                         st.getColumn("cover").getString(),  st.getColumn("cover_processed").getInt64()};
      // A photo has one category at most, so the sum counts no photo twice. It covers just the
      // cards returned, which the text search may have narrowed.
      g.MatchingPhotos += card.Matches;
      g.Cards.push_back(std::move(card));
    }
    // These totals ignore the search text and the tags, so a caller can set the cards against the
    // whole library.
    SQLite::Statement totals(db,
                             "SELECT (SELECT count(*) FROM categories) AS categories, "
                             "(SELECT count(*) FROM photos WHERE category_id IS NOT NULL) AS categorized");
    // A SELECT without FROM gives exactly one row, so the result of the step needs no test.
    totals.executeStep();
    g.TotalCategories = totals.getColumn("categories").getInt64();
    g.TotalPhotos = totals.getColumn("categorized").getInt64();
    return g;
  });
}

// The triage rows of one space by photo id, and the two orders the pages ask for, sorted when
// first asked for and then kept sorted as rows come and go.
struct ReviewStore::Kept {
  // The rows point into the map Kept::rows. An unordered_map keeps its elements in place when it
  // grows, so only erasing an element makes a pointer dangle; apply and clear drop the pointers
  // for that reason.
  struct Order {
    bool (*less)(const TriageRow*, const TriageRow*);
    std::vector<const TriageRow*> rows;
    // While false, the vector may hold pointers to erased rows and must not be read; ordered()
    // rebuilds it from the map.
    bool sorted = false;
  };

  std::mutex mu;
  std::string space;                                // mu
  std::unordered_map<std::string, TriageRow> rows;  // mu
  Order recent{byRecent, {}};                       // mu
  Order named{byName, {}};                          // mu
  // Raised whenever the kept rows are changed or dropped, so a holder of an earlier number can
  // tell that its positions no longer apply.
  uint64_t generation = 0;                          // mu
  PhotoChanges changes;

  // Grows with the number of kept rows, since rereading single photos pays off for longer when a
  // full read is larger: 20000 rows give 4096 + 5000 = 9096.
  std::size_t limit() const { return 4096 + rows.size() / 4; }

  void clear() {
    rows.clear();
    for (Order* o : {&recent, &named}) {
      o->rows.clear();
      o->sorted = false;
    }
    ++generation;
  }

  // Replaces the rows of IDS with FRESH (the rows they have now; absent ones left).
  void apply(const std::unordered_set<std::string>& ids, std::vector<TriageRow> fresh) {
    // The pointers are collected and taken out of the sorted orders before the map erases the
    // rows. The other way round, the orders would hold pointers to freed rows.
    std::unordered_set<const TriageRow*> gone;
    for (const auto& id : ids)
      if (auto it = rows.find(id); it != rows.end()) gone.insert(&it->second);
    for (Order* o : {&recent, &named})
      if (o->sorted && !gone.empty()) std::erase_if(o->rows, [&](const TriageRow* r) { return gone.count(r) > 0; });
    for (const auto& id : ids) rows.erase(id);
    std::vector<const TriageRow*> added;
    for (auto& row : fresh) {
      // Copied first, because the row is moved into the map in the same call that needs its id as
      // the key.
      std::string id = row.ID;
      added.push_back(&rows.insert_or_assign(std::move(id), std::move(row)).first->second);
    }
    for (Order* o : {&recent, &named}) {
      // An order that is not sorted is built from the map when next asked for, so it already gets
      // the new rows that way.
      if (!o->sorted) continue;
      // A few rows go in their place; many at once are cheaper sorted again.
      if (added.size() > 64) {
        o->sorted = false;
        continue;
      }
      // The order still matches its comparison after the removals above, so a binary search finds
      // the place. Ids break ties, which makes the result the same as sorting afresh.
      for (const TriageRow* r : added) o->rows.insert(std::upper_bound(o->rows.begin(), o->rows.end(), r, o->less), r);
    }
    ++generation;
  }

  // The reference and the pointers in it hold until the next apply or clear, so the caller must
  // keep the mutex while using them.
  const std::vector<const TriageRow*>& ordered(Order& o) {
    if (!o.sorted) {
      o.rows.clear();
      o.rows.reserve(rows.size());
      for (const auto& [id, row] : rows) o.rows.push_back(&row);
      std::sort(o.rows.begin(), o.rows.end(), o.less);
      o.sorted = true;
    }
    return o.rows;
  }
};

ReviewStore::ReviewStore(Connection& connection) : StorePart(connection), kept_(std::make_unique<Kept>()) {}

// Defined here, where Kept is a complete type, as destroying kept_ requires.
ReviewStore::~ReviewStore() = default;

// Brings the kept rows up to date, by rereading the changed photos or everything, and hands them
// to F in order. The mutex is held while F runs, so F must not call this method on the same store,
// which would deadlock, and must not keep the view's pointers after it returns. The connection is
// no longer held by then.
void ReviewStore::WithTriageRows(const Context& ctx, const std::string& space, const std::string& sort,
                                 const std::function<void(const TriageView&)>& f) {
  Kept& k = *kept_;
  std::lock_guard lock(k.mu);
  enum { Current, Uncached, Full } step = Current;
  try {
    step = conn_.withDB(ctx, [&](SQLite::Database& db) {
      // Rows read inside a transaction may still be rolled back: they are not kept.
      if (PhotoChanges::inTransaction(db)) return Uncached;
      PhotoChanges::Taken taken;
      // Changes are taken only for the space whose rows are kept; another space needs a full read
      // in any case.
      if (k.changes.tracking() && k.space == space) {
        taken = k.changes.take(db);
        if (!taken.All && taken.IDs.empty()) return Current;
      }
      if (!k.changes.tracking() || k.space != space || taken.All) {
        // Noting starts before the read: a photo written meanwhile is read again next time.
        k.changes.start(db, kTriageFunction, kTriageTriggers, 4096);
        k.space = space;
        k.clear();
        // The full read is left to the loop below, so that this hold on the connection ends at
        // once.
        return Full;
      }
      SQLite::Statement st(db, triageRowsSQL() + " AND p.id = ?");
      std::vector<TriageRow> fresh;
      for (const auto& id : taken.IDs) {
        // A photo that has been deleted or given a category yields no row here. apply then removes
        // its old row and puts nothing in its place.
        rebind(st, space, space, id);
        if (st.executeStep()) fresh.push_back(scanTriageRow(st));
      }
      k.apply(taken.IDs, std::move(fresh));
      k.changes.limit(k.limit());
      return Current;
    });
    if (step == Full) {
      // In slices by id, each with the connection held only for itself, so that a search or a
      // page is not kept waiting behind the whole read.
      const std::string slice = triageRowsSQL() + " AND p.rowid > ? ORDER BY p.rowid LIMIT 4096";
      // The row id of the last row read; the next slice starts just after it, so no slice walks
      // over earlier rows again. A photo changed behind this point is noted by the triggers and
      // reread on the next call.
      int64_t after = 0;
      for (bool more = true; more;) {
        more = conn_.withDB(ctx, [&](SQLite::Database& db) {
          SQLite::Statement st = statement(db, slice, space, space, after);
          int n = 0;
          for (; st.executeStep(); ++n) {
            TriageRow row = scanTriageRow(st);
            after = st.getColumn("at").getInt64();
            std::string id = row.ID;
            k.rows.insert_or_assign(std::move(id), std::move(row));
          }
          // A full slice means that more may follow. 10000 rows come as 4096, 4096 and 1808, and
          // the third ends the loop; exactly 4096 rows cost one further, empty slice.
          return n == 4096;
        });
        // Throwing here ends in the catch below, which drops the partly filled rows, so a
        // cancelled read never passes for a complete one.
        ctx.check();
        // The connection is not fair: a pause lets whoever waits for it take it between slices.
        if (more) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // start set a fixed limit because the number of rows was unknown then; now it can follow
      // their count.
      k.changes.limit(k.limit());
    }
  } catch (...) {
    // Rows that may have missed a change are never used again.
    k.changes.stop();
    k.clear();
    throw;
  }
  // The kept rows and the changes noted for them are left as they are, so the next call outside a
  // transaction carries on from there.
  if (step == Uncached) {
    // Read for this call alone, in the order asked for.
    std::vector<TriageRow> rows = conn_.withDB(ctx, [&](SQLite::Database& db) {
      SQLite::Statement st = statement(db, triageRowsSQL(), space, space);
      std::vector<TriageRow> out;
      while (st.executeStep()) {
        if (out.size() % 1024 == 0) ctx.check();
        out.push_back(scanTriageRow(st));
      }
      return out;
    });
    // Pointers are taken only once the vector is complete, since a growing vector would move its
    // rows.
    std::vector<const TriageRow*> order;
    for (const auto& r : rows) order.push_back(&r);
    std::sort(order.begin(), order.end(), sort == "name" ? byName : byRecent);
    // Generation 0 belongs to no kept state, because the first full read already raises the number
    // to 1 through clear.
    f(TriageView{order, 0, this});
    return;
  }
  // Stands outside the try block on purpose of scope: an exception from F reaches the caller but
  // leaves the kept rows, which are still correct, for the next call.
  f(TriageView{k.ordered(sort == "name" ? k.named : k.recent), k.generation, this});
}

}  // namespace ondalux::catalog
