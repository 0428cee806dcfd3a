#include "catalog/collections.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "catalog/categories.h"
#include "catalog/names.h"
#include "catalog/store.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using nlohmann::json;

void to_json(json& j, const Assignment& a) {
  j = json{{"category", a.Category}, {"manual", a.Manual}, {"distance", nullptr}, {"space", a.Space}};
  if (a.Distance) j["distance"] = *a.Distance;
}

void to_json(json& j, const Album& a) { j = json{{"id", a.ID}, {"name", a.Name}, {"count", a.Count}}; }

void to_json(json& j, const Query& q) { j = json{{"id", q.ID}, {"text", q.Text}, {"at", q.At}}; }

void assign(SQLite::Database& db, const std::string& photoID, const Assignment& a, bool onlyIfAutomatic) {
  SQLite::Statement st(db, onlyIfAutomatic
                               ? "UPDATE photos SET category_id = ?, manual = ?, distance = ?, assigned_space = ?"
                                 " WHERE id = ? AND manual = 0"
                               : "UPDATE photos SET category_id = ?, manual = ?, distance = ?, assigned_space = ? WHERE id = ?");
  if (a.Category.empty()) st.bind(1);
  else st.bind(1, a.Category);
  st.bind(2, a.Manual ? 1 : 0);
  if (a.Distance) st.bind(3, *a.Distance);
  else st.bind(3);
  st.bind(4, a.Space);
  st.bind(5, photoID);
  if (st.exec() == 0 && !onlyIfAutomatic) throw Error(kEntryGone);
}

void Store::Assign(const Context& ctx, const std::string& photoID, const Assignment& a, bool onlyIfAutomatic) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) { assign(db, photoID, a, onlyIfAutomatic); });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<Album> Store::Albums(const Context& ctx) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "SELECT a.id, a.name, (SELECT count(*) FROM album_photos m WHERE m.album_id = a.id)"
                           " FROM albums a ORDER BY a.name_key");
      std::vector<Album> out;
      while (st.executeStep())
        out.push_back(Album{st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getInt64()});
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

std::string Store::AddToAlbum(const Context& ctx, const std::string& rawName, const std::vector<std::string>& photoIDs) {
  std::string name = trimUnicodeSpace(rawName);
  if (!ValidateName(name)) throw Error(kInvalidAlbumName);
  std::string key = nameKey(name);
  try {
    return transaction(ctx, [&](SQLite::Database& db) {
      // An album whose name differs only in case is the same album and keeps its name.
      SQLite::Statement create(db, "INSERT INTO albums(id, name, name_key) VALUES(?, ?, ?) ON CONFLICT(name_key) DO NOTHING");
      create.bind(1, common::newID());
      create.bind(2, name);
      create.bind(3, key);
      create.exec();
      SQLite::Statement find(db, "SELECT id FROM albums WHERE name_key = ?");
      find.bind(1, key);
      if (!find.executeStep()) throw Error(kEntryGone);
      std::string albumID = find.getColumn(0).getString();
      SQLite::Statement add(db, "INSERT INTO album_photos(album_id, photo_id) VALUES(?, ?) ON CONFLICT DO NOTHING");
      for (const auto& id : photoIDs) {
        ctx.check();
        add.reset();
        add.bind(1, albumID);
        add.bind(2, id);
        add.exec();
      }
      return albumID;
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::DeleteAlbum(const Context& ctx, const std::string& id) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "DELETE FROM albums WHERE id = ?");
      st.bind(1, id);
      if (st.exec() == 0) throw Error(kEntryGone);
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::RemoveMember(const Context& ctx, const std::string& albumID, const std::string& photoID) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "DELETE FROM album_photos WHERE album_id = ? AND photo_id = ?");
      st.bind(1, albumID);
      st.bind(2, photoID);
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<Query> Store::History(const Context& ctx) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT id, query, at FROM history ORDER BY at DESC, id LIMIT ?");
      st.bind(1, kHistoryLimit);
      std::vector<Query> out;
      while (st.executeStep())
        out.push_back(Query{st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getInt64()});
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::Remember(const Context& ctx, const std::string& text) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      // Two searches within one millisecond must still keep their order, or the newest could
      // be the one trimmed away: the time only ever moves forward.
      SQLite::Statement put(db,
                            "INSERT INTO history(id, query, at)"
                            " VALUES(?, ?, max(?, coalesce((SELECT max(at) + 1 FROM history), 0)))"
                            " ON CONFLICT(query) DO UPDATE SET at = excluded.at");
      put.bind(1, common::newID());
      put.bind(2, text);
      put.bind(3, common::now());
      put.exec();
      SQLite::Statement trim(db,
                             "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY at DESC, id LIMIT ?)");
      trim.bind(1, kHistoryLimit);
      trim.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::DeleteHistory(const Context& ctx, const std::string& id) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      if (id.empty()) {
        db.exec("DELETE FROM history");
        return;
      }
      SQLite::Statement st(db, "DELETE FROM history WHERE id = ?");
      st.bind(1, id);
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

}  // namespace ondalux::catalog
