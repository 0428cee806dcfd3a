#include "catalog/timeline.h"

#include <algorithm>
#include <optional>

#include "catalog/sql.h"

namespace ondalux::catalog {

using Json = nlohmann::ordered_json;

namespace {

// The photos matching CONDITION with EXTRA added to it (both bound in order).
int64_t countWhere(SQLite::Database& db, const Condition& c, const std::string& extra, const Args& extraArgs = {}) {
  SQLite::Statement st(db, "SELECT count(*) AS photos FROM photos p" + c.SQL + extra);
  bindArgs(st, c.Args);
  bindArgs(st, extraArgs, static_cast<int>(c.Args.size()) + 1);
  st.executeStep();
  return st.getColumn("photos").getInt64();
}

int64_t undatedCount(SQLite::Database& db, const Condition& c) {
  return countWhere(db, c, std::string(" AND ") + kCapturedKey + " IS NULL");
}

// The members of ALBUM without a capture date, counted on the album's date index.
int64_t undatedMembers(SQLite::Database& db, const std::string& albumID) {
  auto st =
      statement(db, "SELECT count(*) AS members FROM album_photos WHERE album_id = ? AND captured IS NULL", albumID);
  st.executeStep();
  return st.getColumn("members").getInt64();
}

// The smallest text above every text that begins with PREFIX; none when there is no such text.
std::optional<std::string> afterPrefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// The latest capture date below BELOW (any when absent) among the photos matching C.
std::optional<std::string> latestBefore(SQLite::Database& db, const Condition& c,
                                        const std::optional<std::string>& below) {
  std::string query = std::string("SELECT ") + kCapturedKey + " AS captured FROM photos p" + c.SQL + " AND " +
                      kCapturedKey + " IS NOT NULL";
  if (below) query += std::string(" AND ") + kCapturedKey + " < ?";
  query += " ORDER BY captured DESC LIMIT 1";
  SQLite::Statement st(db, query);
  bindArgs(st, c.Args);
  if (below) st.bind(static_cast<int>(c.Args.size()) + 1, *below);
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn("captured").getString();
}

// Whether FILTER selects only through what the date indexes hold (none, or a category), so each
// year is found and counted on an index range.
bool indexedScope(const Filter& f) {
  return f.Album.empty() && f.Name.empty() && f.RunID.empty() && f.Outcome.empty() && f.RunCategory.empty() &&
         f.Tags.empty();
}

}  // namespace

void to_json(Json& j, const TimelineYear& y) { j = Json{{"year", y.Year}, {"count", y.Count}, {"offset", y.Offset}}; }

void to_json(Json& j, const Timeline& t) {
  j = Json{{"years", t.Years}, {"undated", t.Undated}, {"undatedOffset", t.UndatedOffset}};
}

std::vector<Photo> capturedPhotos(SQLite::Database& db, const Filter& f, int64_t limit, int64_t offset, int64_t total) {
  // Two walks of one index instead of one sort of every row: the dated photos in date order,
  // then the undated ones, which start where the dated ones end. An album walks its members'
  // own date index, so its pages cost the same whatever its size and years; the rest of the
  // filter is tested on the members it reaches.
  const bool fromMembers = !f.Album.empty();
  Filter others = f;
  others.Album.clear();
  const Condition c = filterSQL(fromMembers ? others : f);
  const std::string key = fromMembers ? "m.captured" : kCapturedKey;
  const std::string direction = f.Sort == kSortCapturedNewest ? " DESC" : "";
  auto read = [&](const std::string& keyCondition, const std::string& order, int64_t count, int64_t from) {
    std::string source = fromMembers ? " FROM album_photos m CROSS JOIN photos p" : " FROM photos p";
    std::string inner = std::string("SELECT ") + (fromMembers ? "m.photo_id" : "p.id") + " AS pid, " + key + " AS k1" +
                        source + c.SQL + (fromMembers ? " AND m.album_id=? AND p.id=m.photo_id" : "") + " AND " + key +
                        keyCondition + " ORDER BY " + order + " LIMIT ? OFFSET ?";
    std::string query = std::string("SELECT ") + kPhotoColumns + " FROM (" + inner +
                        ") pg JOIN photos p ON p.id = pg.pid LEFT JOIN categories c ON c.id = p.category_id ORDER BY " +
                        order;
    Args args = c.Args;
    if (fromMembers) args.emplace_back(f.Album);
    args.emplace_back(count);
    args.emplace_back(from);
    return photos(db, query, args);
  };
  // Where the dated photos end: counted first where an index counts the undated ones cheaply,
  // so a page among the undated photos does not walk every dated one; otherwise only when the
  // dated photos end before the page.
  std::optional<int64_t> dated;
  if (indexedScope(others) && (!fromMembers || f.Category.empty()))
    dated = total - (fromMembers ? undatedMembers(db, f.Album) : undatedCount(db, c));
  std::vector<Photo> out;
  if (!dated || offset < *dated) out = read(" IS NOT NULL", "k1" + direction + ", pid" + direction, limit, offset);
  if (static_cast<int64_t>(out.size()) == limit) return out;
  int64_t undatedFrom = 0;
  if (out.empty()) {
    if (!dated) dated = total - undatedCount(db, countSQL(f));
    undatedFrom = std::max<int64_t>(0, offset - *dated);
  }
  auto rest = read(" IS NULL", "pid", limit - static_cast<int64_t>(out.size()), undatedFrom);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

namespace {

// The years of the photos matching C, latest first, each probed for and counted on the index;
// none when a date is not text (the program writes text, an edited catalog may not), since
// ranges of text would never pass it by.
std::optional<std::vector<TimelineYear>> yearsByRange(SQLite::Database& db, const Condition& c) {
  std::vector<TimelineYear> years;
  std::optional<std::string> below;
  while (auto latest = latestBefore(db, c, below)) {
    // Each text date found lies below the year before, so the years only go down.
    if (below && *latest >= *below) return std::nullopt;
    TimelineYear year;
    year.Year = latest->substr(0, 4);
    Args range{year.Year};
    std::string extra = std::string(" AND ") + kCapturedKey + " >= ?";
    if (auto end = afterPrefix(year.Year)) {
      extra += std::string(" AND ") + kCapturedKey + " < ?";
      range.emplace_back(*end);
    }
    // Below the year counted before, so that no date is counted twice however it is written.
    if (below) {
      extra += std::string(" AND ") + kCapturedKey + " < ?";
      range.emplace_back(*below);
    }
    year.Count = countWhere(db, c, extra, range);
    years.push_back(year);
    below = year.Year;
  }
  return years;
}

// The years of the photos matching C, latest first, and the number without a date, in one pass
// over them (the date's expression is not the index's, so the pass reads the rows in order).
std::vector<TimelineYear> yearsByPass(SQLite::Database& db, const Condition& c, int64_t& undated) {
  SQLite::Statement st(db, std::string("SELECT substr(+") + kCapturedKey + ", 1, 4) AS year, count(*) AS photos" +
                               " FROM photos p" + c.SQL + " GROUP BY year ORDER BY year DESC");
  bindArgs(st, c.Args);
  std::vector<TimelineYear> years;
  undated = 0;
  while (st.executeStep()) {
    if (st.getColumn("year").isNull()) {
      undated = st.getColumn("photos").getInt64();
      continue;
    }
    TimelineYear year;
    year.Year = st.getColumn("year").getString();
    year.Count = st.getColumn("photos").getInt64();
    years.push_back(year);
  }
  return years;
}

}  // namespace

Timeline TimelineStore::GetTimeline(const Context& ctx, const Filter& f) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // Over the whole library or a category the cost follows the number of years (a probe and a
    // range count on the index for each); any other filter has to look at each photo it
    // matches, so that is done once.
    Timeline t;
    std::optional<std::vector<TimelineYear>> ranged;
    if (indexedScope(f)) ranged = yearsByRange(db, filterSQL(f));
    if (ranged) {
      t.Years = std::move(*ranged);
      t.Undated = undatedCount(db, filterSQL(f));
    } else {
      t.Years = yearsByPass(db, countSQL(f), t.Undated);
    }
    if (f.Sort == kSortCapturedOldest) std::reverse(t.Years.begin(), t.Years.end());
    int64_t offset = 0;
    for (auto& year : t.Years) {
      year.Offset = offset;
      offset += year.Count;
    }
    t.UndatedOffset = offset;
    return t;
  });
}

}  // namespace ondalux::catalog
