/*
 * Stores categories and their examples in the catalog database and converts categories to and from
 * JSON. Edited categories are trimmed and checked before they are written, while imported ones
 * come from the definitions parser. Each row carries a key derived from its name, by which an
 * import recognises names already taken, and a position that sets the listing order. Changes that
 * take several statements run in one transaction, so photos and categories stay in step.
 * Single-statement changes put their condition into the statement itself or judge success by the
 * number of rows changed.
 */
#include "catalog/categories.h"

#include <nlohmann/json.hpp>

#include <set>

#include "catalog/definitions.h"
#include "catalog/names.h"
#include "catalog/sql.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using json = nlohmann::ordered_json;

// The example's bytes are left out; they are read through Examples.
void to_json(json& j, const Example& e) { j = json{{"id", e.ID}, {"name", e.Name}}; }

void to_json(json& j, const Category& c) {
  j = json{{"id", c.ID},         {"name", c.Name},   {"query", c.Query},      {"clip", c.CLIP},
           {"siglip", c.SigLIP}, {"count", c.Count}, {"examples", c.Examples}};
}

// Starts from a fresh Category, so a missing or null field gets its default instead of a value
// left in c. A wrong type throws. count and examples are ignored on input because they are derived
// from other tables. Ranges are checked later, by validCategory.
void from_json(const json& j, Category& c) {
  if (!j.is_object()) throw Error("a category must be an object");
  auto textField = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Error(std::string("category ") + key + " must be text");
    out = it->get<std::string>();
  };
  auto numberField = [&](const char* key, double& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number()) throw Error(std::string("category ") + key + " must be a number");
    out = it->get<double>();
  };
  c = Category{};
  textField("id", c.ID);
  textField("name", c.Name);
  textField("query", c.Query);
  numberField("clip", c.CLIP);
  numberField("siglip", c.SigLIP);
}

// The reserved name is compared after case folding, so "Uncategorized" is refused as well. The
// query limit counts bytes, not characters. Both numbers must lie above 0 and at most at 2: 0
// fails, 2 passes.
bool validCategory(std::string_view name, std::string_view query, double clip, double siglip) {
  if (!ValidateName(name) || caseFold(name) == "uncategorized") return false;
  if (query.empty() || query.size() > kMaxQueryBytes || !validUTF8(query)) return false;
  // Written so that NaN fails too.
  return clip > 0 && clip <= 2 && siglip > 0 && siglip <= 2;
}

// Writes the position it is given, so the caller must keep the order consistent. Rows that belong
// at the end use kAppendCategory instead.
void insertCategory(SQLite::Database& db, const Category& c, int64_t position) {
  statement(db, "INSERT INTO categories(id, name, name_key, query, position, clip, siglip) VALUES(?, ?, ?, ?, ?, ?, ?)",
            c.ID, c.Name, nameKey(c.Name), c.Query, position, c.CLIP, c.SigLIP)
      .exec();
}

// Numbers the defaults from 0 in the order of their definitions. The table should be empty, or
// positions and names could clash with existing rows; ResetCategories deletes them first.
void seed(SQLite::Database& db) {
  auto defaults = parseDefinitions(kDefaultDefinitions, false);
  for (size_t i = 0; i < defaults.size(); ++i) insertCategory(db, defaults[i], static_cast<int64_t>(i));
}

namespace {

// Appends a category after the last in one statement, so the position cannot be taken between
// reading the maximum and inserting.
constexpr const char* kAppendCategory =
    "INSERT INTO categories(id, name, name_key, query, position, clip, siglip)"
    " VALUES(?, ?, ?, ?, (SELECT coalesce(max(position) + 1, 0) FROM categories), ?, ?)";

}  // namespace

std::vector<Category> CategoryStore::Categories(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // The join gives one row per example, and a single row with a null example for a category
    // without any. The photo count is a subquery, so three examples do not triple it.
    SQLite::Statement st(
        db,
        "SELECT c.id, c.name, c.query, c.clip, c.siglip,"
        " (SELECT count(*) FROM photos p WHERE p.category_id = c.id) AS photo_count, e.id AS example_id,"
        " e.name AS example_name"
        " FROM categories c LEFT JOIN examples e ON e.category_id = c.id"
        " ORDER BY c.position, c.id, e.rowid");
    std::vector<Category> out;
    while (st.executeStep()) {
      std::string id = st.getColumn("id").getString();
      // A new id starts a new category. This works because sorting by position and then id keeps
      // the rows of a category together even when two share a position.
      if (out.empty() || out.back().ID != id) {
        Category c;
        c.ID = std::move(id);
        c.Name = st.getColumn("name").getString();
        c.Query = st.getColumn("query").getString();
        c.CLIP = st.getColumn("clip").getDouble();
        c.SigLIP = st.getColumn("siglip").getDouble();
        c.Count = st.getColumn("photo_count").getInt64();
        out.push_back(std::move(c));
      }
      if (!st.getColumn("example_id").isNull())
        out.back().Examples.push_back(
            Example{st.getColumn("example_id").getString(), st.getColumn("example_name").getString(), {}});
    }
    return out;
  });
}

// An empty ID adds a category at the end, any other ID updates that one and keeps its position.
// The text is trimmed before the check, so a query of spaces alone is refused. The answer is the
// ID in both cases.
std::string CategoryStore::SaveCategory(const Context& ctx, Category c) {
  c.Name = trimUnicodeSpace(c.Name);
  c.Query = trimUnicodeSpace(c.Query);
  if (!validCategory(c)) throw Error(kInvalidCategory);
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    if (!c.ID.empty()) {
      int updated =
          statement(db, "UPDATE categories SET name = ?, name_key = ?, query = ?, clip = ?, siglip = ? WHERE id = ?",
                    c.Name, nameKey(c.Name), c.Query, c.CLIP, c.SigLIP, c.ID)
              .exec();
      // SQLite counts the rows matched, even if their values stay the same, so 0 means that the
      // category no longer exists.
      if (updated == 0) throw Error(kEntryGone);
      return c.ID;
    }
    c.ID = common::newID();
    // With positions 0, 1 and 4 in use the new row gets 5; in an empty table it gets 0.
    statement(db, kAppendCategory, c.ID, c.Name, nameKey(c.Name), c.Query, c.CLIP, c.SigLIP).exec();
    return c.ID;
  });
}

namespace {

void deleteCategory(SQLite::Database& db, const std::string& id) {
  // This must come before the delete, which clears category_id and with it the only way to find
  // these photos. The caller provides the transaction, so that an unknown id does not leave half
  // the work done.
  statement(db, "UPDATE photos SET manual = 0, distance = NULL, assigned_space = '' WHERE category_id = ?", id).exec();
  // The schema's rules clear the photos' category_id and delete the examples.
  if (statement(db, "DELETE FROM categories WHERE id = ?", id).exec() == 0) throw Error(kEntryGone);
}

}  // namespace

void CategoryStore::DeleteCategory(const Context& ctx, const std::string& id) {
  conn_.transaction(ctx, [&](SQLite::Database& db) { deleteCategory(db, id); });
}

// All or nothing: an unknown id fails the whole transaction. So does an id listed twice, because
// its second delete finds no row.
void CategoryStore::DeleteCategories(const Context& ctx, const std::vector<std::string>& ids) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    for (const auto& id : ids) {
      ctx.check();
      deleteCategory(db, id);
    }
  });
}

void CategoryStore::ResetCategories(const Context& ctx) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    // Covers all photos, including those marked manual, so no assignment outlives the old
    // categories.
    db.exec("UPDATE photos SET category_id = NULL, manual = 0, distance = NULL, assigned_space = ''");
    db.exec("DELETE FROM categories");
    seed(db);
  });
}

// The list must name each category exactly once. With a, b and c stored, "a, b" fails the count,
// "a, a, b" fails as a repeat and "a, b, x" fails because x updates no row. Positions already
// written are undone with the transaction.
void CategoryStore::Reorder(const Context& ctx, const std::vector<std::string>& ids) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    if (db.execAndGet("SELECT count(*) FROM categories").getInt64() != static_cast<int64_t>(ids.size()))
      throw Error(kCategoryListChanged);
    std::set<std::string> seen;
    SQLite::Statement st(db, "UPDATE categories SET position = ? WHERE id = ?");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!seen.insert(ids[i]).second) throw Error(kCategoryRepeated);
      if (rebind(st, static_cast<int64_t>(i), ids[i]).exec() == 0) throw Error(kEntryGone);
    }
  });
}

int CategoryStore::ImportCategories(const Context& ctx, std::string_view yaml, bool siglip) {
  ctx.check();
  // The whole text is read before the catalog is touched.
  std::vector<Category> parsed = parseDefinitions(yaml, siglip);
  return conn_.transaction(ctx, [&](SQLite::Database& db) {
    // Only a clash of name keys is passed over, which leaves the existing category unchanged. Any
    // other constraint failure still throws.
    SQLite::Statement st(db, std::string(kAppendCategory) + " ON CONFLICT(name_key) DO NOTHING");
    int added = 0;
    // Each insert reports 1 when added and 0 when passed over, so five definitions with two names
    // already taken give 3.
    for (const auto& c : parsed) added += rebind(st, c.ID, c.Name, nameKey(c.Name), c.Query, c.CLIP, c.SigLIP).exec();
    return added;
  });
}

std::string CategoryStore::ExportCategories(const Context& ctx, bool siglip) {
  return writeDefinitions(Categories(ctx), siglip);
}

std::string CategoryStore::AddExample(const Context& ctx, const std::string& categoryID, const std::string& name,
                                      std::string_view data) {
  std::string id = common::newID();
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    // The count and the insert are one statement, so two adds cannot both pass the limit.
    SQLite::Statement st = statement(db,
                                     "INSERT INTO examples(id, category_id, name, data) SELECT ?1, ?2, ?3, ?5"
                                     " WHERE (SELECT count(*) FROM examples WHERE category_id = ?2) < ?4",
                                     id, categoryID, name, kMaxExamples);
    // The parameters are numbered because the category ID is used twice. statement() fills ?1 to
    // ?4, and the bytes are bound separately as a blob to ?5.
    bindBlob(st, 5, data);
    if (execReferencing(st, kCategoryGone) == 0) throw Error(kEntryGone);
  });
  return id;
}

// Unlike Categories, this also loads the bytes of each example. Both sort by rowid, so the order
// agrees.
std::vector<Example> CategoryStore::Examples(const Context& ctx, const std::string& categoryID) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st =
        statement(db, "SELECT id, name, data FROM examples WHERE category_id = ? ORDER BY rowid", categoryID);
    std::vector<Example> out;
    while (st.executeStep())
      out.push_back(
          Example{st.getColumn("id").getString(), st.getColumn("name").getString(), blobOf(st.getColumn("data"))});
    return out;
  });
}

void CategoryStore::RemoveExample(const Context& ctx, const std::string& id) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    if (statement(db, "DELETE FROM examples WHERE id = ?", id).exec() == 0) throw Error(kEntryGone);
  });
}

}  // namespace ondalux::catalog
