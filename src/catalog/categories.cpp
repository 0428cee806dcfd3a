#include "catalog/categories.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <set>

#include "catalog/definitions.h"
#include "catalog/names.h"
#include "catalog/store.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using nlohmann::json;

void to_json(json& j, const Example& e) { j = json{{"id", e.ID}, {"name", e.Name}}; }

void to_json(json& j, const Category& c) {
  j = json{{"id", c.ID},         {"name", c.Name},   {"query", c.Query},      {"clip", c.CLIP},
           {"siglip", c.SigLIP}, {"count", c.Count}, {"examples", c.Examples}};
}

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

bool validCategory(std::string_view name, std::string_view query, double clip, double siglip) {
  if (!ValidateName(name) || caseFold(name) == "uncategorized") return false;
  if (query.empty() || query.size() > kMaxQueryBytes || !validUTF8(query)) return false;
  // Written so that NaN fails too.
  return clip > 0 && clip <= 2 && siglip > 0 && siglip <= 2;
}

void insertCategory(SQLite::Database& db, const Category& c, int64_t position) {
  SQLite::Statement st(db,
                       "INSERT INTO categories(id, name, name_key, query, position, clip, siglip) VALUES(?, ?, ?, ?, ?, ?, ?)");
  st.bind(1, c.ID);
  st.bind(2, c.Name);
  st.bind(3, nameKey(c.Name));
  st.bind(4, c.Query);
  st.bind(5, position);
  st.bind(6, c.CLIP);
  st.bind(7, c.SigLIP);
  st.exec();
}

void seed(SQLite::Database& db) {
  auto defaults = parseDefinitions(kDefaultDefinitions, false);
  for (size_t i = 0; i < defaults.size(); ++i) insertCategory(db, defaults[i], static_cast<int64_t>(i));
}

std::vector<Category> Store::Categories(const Context& ctx) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "SELECT c.id, c.name, c.query, c.clip, c.siglip,"
                           " (SELECT count(*) FROM photos p WHERE p.category_id = c.id), e.id, e.name"
                           " FROM categories c LEFT JOIN examples e ON e.category_id = c.id"
                           " ORDER BY c.position, c.id, e.rowid");
      std::vector<Category> out;
      while (st.executeStep()) {
        std::string id = st.getColumn(0).getString();
        if (out.empty() || out.back().ID != id) {
          Category c;
          c.ID = std::move(id);
          c.Name = st.getColumn(1).getString();
          c.Query = st.getColumn(2).getString();
          c.CLIP = st.getColumn(3).getDouble();
          c.SigLIP = st.getColumn(4).getDouble();
          c.Count = st.getColumn(5).getInt64();
          out.push_back(std::move(c));
        }
        if (!st.getColumn(6).isNull())
          out.back().Examples.push_back(Example{st.getColumn(6).getString(), st.getColumn(7).getString(), {}});
      }
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

std::string Store::SaveCategory(const Context& ctx, Category c) {
  ctx.check();
  c.Name = trimUnicodeSpace(c.Name);
  c.Query = trimUnicodeSpace(c.Query);
  if (!validCategory(c)) throw Error(kInvalidCategory);
  try {
    return withDB([&](SQLite::Database& db) {
      if (!c.ID.empty()) {
        SQLite::Statement st(db, "UPDATE categories SET name = ?, name_key = ?, query = ?, clip = ?, siglip = ? WHERE id = ?");
        st.bind(1, c.Name);
        st.bind(2, nameKey(c.Name));
        st.bind(3, c.Query);
        st.bind(4, c.CLIP);
        st.bind(5, c.SigLIP);
        st.bind(6, c.ID);
        if (st.exec() == 0) throw Error(kEntryGone);
        return c.ID;
      }
      c.ID = common::newID();
      // One statement, so the position cannot be taken between reading the maximum and inserting.
      SQLite::Statement st(db,
                           "INSERT INTO categories(id, name, name_key, query, position, clip, siglip)"
                           " VALUES(?, ?, ?, ?, (SELECT coalesce(max(position) + 1, 0) FROM categories), ?, ?)");
      st.bind(1, c.ID);
      st.bind(2, c.Name);
      st.bind(3, nameKey(c.Name));
      st.bind(4, c.Query);
      st.bind(5, c.CLIP);
      st.bind(6, c.SigLIP);
      st.exec();
      return c.ID;
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::DeleteCategory(const Context& ctx, const std::string& id) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      SQLite::Statement clear(db, "UPDATE photos SET manual = 0, distance = NULL, assigned_space = '' WHERE category_id = ?");
      clear.bind(1, id);
      clear.exec();
      // The schema's rules clear the photos' category_id and delete the examples.
      SQLite::Statement del(db, "DELETE FROM categories WHERE id = ?");
      del.bind(1, id);
      if (del.exec() == 0) throw Error(kEntryGone);
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::ResetCategories(const Context& ctx) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      db.exec("UPDATE photos SET category_id = NULL, manual = 0, distance = NULL, assigned_space = ''");
      db.exec("DELETE FROM categories");
      seed(db);
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::Reorder(const Context& ctx, const std::vector<std::string>& ids) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      if (db.execAndGet("SELECT count(*) FROM categories").getInt64() != static_cast<int64_t>(ids.size()))
        throw Error(kCategoryListChanged);
      std::set<std::string> seen;
      SQLite::Statement st(db, "UPDATE categories SET position = ? WHERE id = ?");
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!seen.insert(ids[i]).second) throw Error(kCategoryRepeated);
        st.reset();
        st.bind(1, static_cast<int64_t>(i));
        st.bind(2, ids[i]);
        if (st.exec() == 0) throw Error(kEntryGone);
      }
    });
  } catch (...) {
    rethrowDB();
  }
}

int Store::ImportCategories(const Context& ctx, std::string_view yaml, bool siglip) {
  ctx.check();
  // The whole text is read before the catalog is touched.
  std::vector<Category> parsed = parseDefinitions(yaml, siglip);
  try {
    return transaction(ctx, [&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "INSERT INTO categories(id, name, name_key, query, position, clip, siglip)"
                           " VALUES(?, ?, ?, ?, (SELECT coalesce(max(position) + 1, 0) FROM categories), ?, ?)"
                           " ON CONFLICT(name_key) DO NOTHING");
      int added = 0;
      for (const auto& c : parsed) {
        st.reset();
        st.bind(1, c.ID);
        st.bind(2, c.Name);
        st.bind(3, nameKey(c.Name));
        st.bind(4, c.Query);
        st.bind(5, c.CLIP);
        st.bind(6, c.SigLIP);
        added += st.exec();
      }
      return added;
    });
  } catch (...) {
    rethrowDB();
  }
}

std::string Store::ExportCategories(const Context& ctx, bool siglip) {
  return writeDefinitions(Categories(ctx), siglip);
}

std::string Store::AddExample(const Context& ctx, const std::string& categoryID, const std::string& name,
                              std::string_view data) {
  ctx.check();
  std::string id = common::newID();
  try {
    withDB([&](SQLite::Database& db) {
      // The count and the insert are one statement, so two adds cannot both pass the limit.
      SQLite::Statement st(db,
                           "INSERT INTO examples(id, category_id, name, data) SELECT ?, ?, ?, ?"
                           " WHERE (SELECT count(*) FROM examples WHERE category_id = ?) < ?");
      st.bind(1, id);
      st.bind(2, categoryID);
      st.bind(3, name);
      // A null pointer would bind SQL NULL rather than an empty blob.
      static const char nothing = 0;
      st.bind(4, data.empty() ? &nothing : data.data(), static_cast<int>(data.size()));
      st.bind(5, categoryID);
      st.bind(6, kMaxExamples);
      if (st.exec() == 0) throw Error(kEntryGone);
    });
  } catch (...) {
    rethrowDB();
  }
  return id;
}

std::vector<Example> Store::Examples(const Context& ctx, const std::string& categoryID) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT id, name, data FROM examples WHERE category_id = ? ORDER BY rowid");
      st.bind(1, categoryID);
      std::vector<Example> out;
      while (st.executeStep()) {
        SQLite::Column blob = st.getColumn(2);
        const char* bytes = static_cast<const char*>(blob.getBlob());
        std::string data = bytes ? std::string(bytes, static_cast<size_t>(blob.getBytes())) : std::string();
        out.push_back(Example{st.getColumn(0).getString(), st.getColumn(1).getString(), std::move(data)});
      }
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::RemoveExample(const Context& ctx, const std::string& id) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "DELETE FROM examples WHERE id = ?");
      st.bind(1, id);
      if (st.exec() == 0) throw Error(kEntryGone);
    });
  } catch (...) {
    rethrowDB();
  }
}

}  // namespace ondalux::catalog
