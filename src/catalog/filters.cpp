/*
 * Turns the photo filter from JSON into a Filter, the Filter into SQL, and the SQL into lists of
 * photos. Parsing refuses wrong types, while out-of-range page numbers are corrected later by
 * GetPage. filterCondition builds the WHERE text and its arguments side by side, so the nth
 * placeholder belongs to the nth argument; its clauses call the photos table p, a name the
 * surrounding query must provide. Rows are read through photos(), except that capture-date pages
 * come from capturedPhotos.
 */
#include "catalog/filters.h"

#include <set>

#include "catalog/sql.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using Json = nlohmann::ordered_json;

namespace {

std::string textField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Error(std::string("filter field ") + key + " must be text");
  return it->get<std::string>();
}

int64_t integerField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Clamped before the conversion so an absurd page number cannot overflow.
    if (d > 1e15) return static_cast<int64_t>(1e15);
    if (d < -1e15) return static_cast<int64_t>(-1e15);
    // Fractions are cut toward zero: 59.9 becomes 59.
    return static_cast<int64_t>(d);
  }
  throw Error(std::string("filter field ") + key + " must be a number");
}

// The first 32 entries, without empty or repeated names, in their order.
std::vector<std::string> tagNames(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The bound is on positions read, not names kept: if the first 32 entries are one repeated name,
  // a different 33rd is still ignored and one name comes back.
  for (size_t i = 0; i < tags.size() && i < kMaxFilterTags; ++i) {
    if (tags[i].empty() || !seen.insert(tags[i]).second) continue;
    out.push_back(tags[i]);
  }
  return out;
}

}  // namespace

void to_json(Json& j, const Filter& f) {
  j = Json{{"category", f.Category},
           {"album", f.Album},
           {"name", f.Name},
           {"tags", f.Tags},
           {"allTags", f.AllTags},
           {"sort", f.Sort},
           {"offset", f.Offset},
           {"limit", f.Limit},
           {"runId", f.RunID},
           {"outcome", f.Outcome},
           {"runCategory", f.RunCategory}};
}

void from_json(const Json& j, Filter& f) {
  // Starting from a fresh Filter gives absent fields their defaults instead of whatever F held
  // before.
  f = Filter();
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("filter must be an object");
  f.Category = textField(j, "category");
  f.Album = textField(j, "album");
  f.Name = textField(j, "name");
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw Error("filter field tags must be a list of text");
    for (const auto& t : *it) {
      if (!t.is_string()) throw Error("filter field tags must be a list of text");
      f.Tags.push_back(t.get<std::string>());
    }
  }
  if (auto it = j.find("allTags"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Error("filter field allTags must be true or false");
    f.AllTags = it->get<bool>();
  }
  f.Sort = textField(j, "sort");
  f.Offset = integerField(j, "offset");
  f.Limit = integerField(j, "limit");
  f.RunID = textField(j, "runId");
  f.Outcome = textField(j, "outcome");
  f.RunCategory = textField(j, "runCategory");
}

void to_json(Json& j, const Page& page) { j = Json{{"photos", page.Photos}, {"total", page.Total}}; }

namespace {

// filterSQL's condition; with MEMBERS_FIRST an album is matched from its member list, which lets
// a count start from the album's rows instead of visiting every photo.
Condition filterCondition(const Filter& f, bool membersFirst) {
  Condition c;
  c.SQL = " WHERE 1";
  if (f.Category == kUncategorized) {
    c.SQL += " AND p.category_id IS NULL";
  } else if (!f.Category.empty()) {
    c.SQL += " AND p.category_id=?";
    c.Args.emplace_back(f.Category);
  }
  if (!f.Album.empty()) {
    c.SQL += membersFirst ? " AND p.id IN (SELECT ap.photo_id FROM album_photos ap WHERE ap.album_id=?)"
                          : " AND EXISTS(SELECT 1 FROM album_photos ap WHERE ap.photo_id=p.id AND ap.album_id=?)";
    c.Args.emplace_back(f.Album);
  }
  // instr looks for the text literally, so % and _ have no special meaning as they would under
  // LIKE.
  if (!f.Name.empty()) {
    // SQLite's lower() folds ASCII letters only, which is the intended comparison.
    c.SQL += " AND instr(lower(p.name),lower(?))>0";
    c.Args.emplace_back(f.Name);
  }
  if (!f.RunID.empty()) {
    // The subquery stays open until the closing parenthesis below, so run, outcome and category
    // are all tested on the same item row.
    c.SQL += " AND p.id IN (SELECT ci.photo_id FROM categorize_items ci WHERE ci.job_id=? AND ci.photo_id IS NOT NULL";
    c.Args.emplace_back(f.RunID);
    if (f.Outcome == "exportable") {
      c.SQL += " AND ci.state IN ('categorized','unmatched','manual')";
    } else if (!f.Outcome.empty()) {
      c.SQL += " AND ci.state=?";
      c.Args.emplace_back(f.Outcome);
    }
    if (!f.RunCategory.empty()) {
      c.SQL += " AND ci.category_id=?";
      c.Args.emplace_back(f.RunCategory);
    }
    c.SQL += ")";
  } else if (!f.Outcome.empty() || !f.RunCategory.empty()) {
    // Outcome and run category describe an item of a run; without a run the false condition gives
    // no photos, rather than ignoring the field and listing too many.
    c.SQL += " AND 0";
  }
  std::vector<std::string> tags = tagNames(f.Tags);
  if (!tags.empty()) {
    c.SQL += " AND (SELECT count(DISTINCT t.name) FROM tags t WHERE t.photo_id=p.id AND t.name IN (?";
    for (size_t i = 1; i < tags.size(); ++i) c.SQL += ",?";
    c.SQL += "))>=?";
    for (auto& t : tags) c.Args.emplace_back(t);
    // How many distinct names a photo must carry. Tags a, b, a and an empty one reduce to a and b,
    // so the threshold is 2 with AllTags and 1 without; counting the repeat would ask for 3, which
    // the distinct count could never reach.
    c.Args.emplace_back(static_cast<int64_t>(f.AllTags ? tags.size() : 1));
  }
  return c;
}

}  // namespace

Condition filterSQL(const Filter& f) { return filterCondition(f, false); }

Condition countSQL(const Filter& f) { return filterCondition(f, true); }

bool capturedSort(const std::string& sort) { return sort == kSortCapturedNewest || sort == kSortCapturedOldest; }

// Builds only the placeholder list, such as ?,?,? for three ids; the caller supplies the IN and
// its parentheses.
Condition idsArgs(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxSelectionIDs) throw Error(kInvalidSelection);
  std::set<std::string_view> seen;
  Condition c;
  for (const auto& id : ids) {
    if (!common::ValidID(id) || !seen.insert(id).second) throw Error(kInvalidSelection);
    if (!c.SQL.empty()) c.SQL += ",";
    c.SQL += "?";
    c.Args.emplace_back(id);
  }
  return c;
}

// FIRST is the position of the first argument; SQLite numbers parameters from 1.
void bindArgs(SQLite::Statement& st, const Args& args, int first) {
  int i = first;
  for (const auto& a : args) {
    std::visit([&](const auto& v) { st.bind(i, v); }, a);
    ++i;
  }
}

std::vector<Photo> photos(SQLite::Database& db, const std::string& query, const Args& args) {
  SQLite::Statement st(db, query);
  bindArgs(st, args);
  std::vector<Photo> out;
  while (st.executeStep()) out.push_back(scanPhoto(st));
  return out;
}

Page PageStore::GetPage(const Context& ctx, const Filter& f) {
  Condition c = filterSQL(f);
  // A limit of 0 becomes 60, 25 stays 25 and 500 becomes 200. A negative limit must not reach
  // SQLite, which takes it as no limit at all.
  int64_t limit = f.Limit < 1 ? kDefaultPageSize : f.Limit > kMaxPageSize ? kMaxPageSize : f.Limit;
  int64_t offset = f.Offset < 1 ? 0 : f.Offset;

  // The page's ids are chosen on the sort keys alone; the full row (with its link lookup) is
  // read only for the rows that make the page.
  std::string keys, order;
  if (f.Sort == "name") {
    // NOCASE folds exactly the ASCII letters, without building a lowered copy of every name.
    keys = "p.name AS k1, 0 AS k2";
    // The id breaks ties, so photos with equal names keep a fixed order from one page to the next.
    order = "k1 COLLATE NOCASE, k2, pid";
  } else if (f.Sort == "distance") {
    // IS NULL yields 0 or 1, so photos without a distance come last; ordering by distance alone
    // would put SQLite's NULLs first.
    keys = "p.distance IS NULL AS k1, p.distance AS k2";
    order = "k1, k2, pid";
  } else {
    keys = "p.processed AS k1, 0 AS k2";
    order = "k1 DESC, k2, pid";
  }
  // The filter's clauses only name `p`, and the left join with categories neither adds nor drops
  // rows, so counting and choosing the page leave it out.
  std::string inner =
      "SELECT p.id AS pid, " + keys + " FROM photos p" + c.SQL + " ORDER BY " + order + " LIMIT ? OFFSET ?";
  // The order is repeated outside because a join does not promise to keep the order of its
  // subquery.
  std::string query = std::string("SELECT ") + kPhotoColumns + " FROM (" + inner +
                      ") pg JOIN photos p ON p.id = pg.pid LEFT JOIN categories c ON c.id = p.category_id ORDER BY " +
                      order;
  Args args = c.Args;
  // Limit and offset go last, since their placeholders follow the filter's and the outer query
  // adds none.
  args.emplace_back(limit);
  args.emplace_back(offset);
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    Page page;
    Condition counted = countSQL(f);
    SQLite::Statement count(db, "SELECT count(*) AS total FROM photos p" + counted.SQL);
    bindArgs(count, counted.Args);
    count.executeStep();
    page.Total = count.getColumn("total").getInt64();
    page.Photos = capturedSort(f.Sort) ? capturedPhotos(db, f, limit, offset, page.Total) : photos(db, query, args);
    return page;
  });
}

std::vector<Photo> PageStore::Selection(const Context& ctx, const Filter& f) {
  Condition c = filterSQL(f);
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    return photos(db, std::string("SELECT ") + kPhotoColumns + kPhotoFrom + c.SQL + " ORDER BY p.id", c.Args);
  });
}

std::vector<Photo> PageStore::PhotosByID(const Context& ctx, const std::vector<std::string>& ids) {
  Condition c = idsArgs(ids);
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // No ORDER BY: the rows come in whatever order SQLite finds them, not in the order of IDS.
    return photos(db, std::string("SELECT ") + kPhotoColumns + kPhotoFrom + " WHERE p.id IN (" + c.SQL + ")", c.Args);
  });
}

std::vector<Photo> PageStore::FindByName(const Context& ctx, const std::string& text, int limit) {
  // An empty name would switch the name condition off and match photos of any name.
  if (text.empty()) throw common::NoRows();
  Filter f;
  f.Name = text;
  // GetPage still applies its bounds, so 0 asks for 60 photos and 500 for 200.
  f.Limit = limit;
  return GetPage(ctx, f).Photos;
}

}  // namespace ondalux::catalog
