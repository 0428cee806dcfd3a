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

}  // namespace

bool capturedSort(const std::string& sort) { return sort == kSortCapturedNewest || sort == kSortCapturedOldest; }

void to_json(Json& j, const TimelineYear& y) { j = Json{{"year", y.Year}, {"count", y.Count}, {"offset", y.Offset}}; }

void to_json(Json& j, const Timeline& t) {
  j = Json{{"years", t.Years}, {"undated", t.Undated}, {"undatedOffset", t.UndatedOffset}};
}

std::vector<Photo> capturedPhotos(SQLite::Database& db, const Condition& c, bool newest, int64_t limit,
                                  int64_t offset, int64_t total) {
  // Two walks of one index instead of one sort of every row: the dated photos in date order,
  // then the undated ones, which start where the dated ones end.
  const int64_t dated = total - undatedCount(db, c);
  const std::string direction = newest ? " DESC" : "";
  auto read = [&](const std::string& keyCondition, const std::string& order, int64_t count, int64_t from) {
    std::string inner = std::string("SELECT p.id AS pid, ") + kCapturedKey + " AS k1 FROM photos p" + c.SQL +
                        " AND " + kCapturedKey + keyCondition + " ORDER BY " + order + " LIMIT ? OFFSET ?";
    std::string query = std::string("SELECT ") + kPhotoColumns + " FROM (" + inner +
                        ") pg JOIN photos p ON p.id = pg.pid LEFT JOIN categories c ON c.id = p.category_id ORDER BY " +
                        order;
    Args args = c.Args;
    args.emplace_back(count);
    args.emplace_back(from);
    return photos(db, query, args);
  };
  std::vector<Photo> out;
  if (offset < dated) out = read(" IS NOT NULL", "k1" + direction + ", pid" + direction, limit, offset);
  int64_t reached = offset + static_cast<int64_t>(out.size());
  if (static_cast<int64_t>(out.size()) < limit && reached >= dated) {
    auto rest = read(" IS NULL", "pid", limit - static_cast<int64_t>(out.size()), reached - dated);
    out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  }
  return out;
}

Timeline TimelineStore::GetTimeline(const Context& ctx, const Filter& f) {
  Condition c = filterSQL(f);
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // One probe for the latest date of each year and one count of the year's range, both on the
    // index, so the cost follows the number of years rather than the number of photos.
    Timeline t;
    std::optional<std::string> below;
    while (auto latest = latestBefore(db, c, below)) {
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
      t.Years.push_back(year);
      below = year.Year;
    }
    if (f.Sort == kSortCapturedOldest) std::reverse(t.Years.begin(), t.Years.end());
    int64_t offset = 0;
    for (auto& year : t.Years) {
      year.Offset = offset;
      offset += year.Count;
    }
    t.UndatedOffset = offset;
    t.Undated = undatedCount(db, c);
    return t;
  });
}

}  // namespace ondalux::catalog
