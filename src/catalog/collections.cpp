/*
 * Reads and writes photo assignments, albums and remembered searches through SQL. Each
 * CollectionStore method gets its database from conn_: withDB where one statement does the work,
 * transaction where several must take effect together. The free functions assign and searchHistory
 * take a bare database, so code that already holds one can call them; Assign and History only wrap
 * them. AssignMany hands back the assignments it replaced, and RestoreAssignments takes that same
 * list to undo the change. Failures are thrown as Error inside the callback, which is what makes a
 * transaction end without its changes.
 */
#include "catalog/collections.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "catalog/names.h"
#include "catalog/sql.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using json = nlohmann::ordered_json;

void to_json(json& j, const Assignment& a) {
  // Distance starts as null so that the key is present, and in this place, even when there is no
  // distance.
  j = json{{"category", a.Category}, {"manual", a.Manual}, {"distance", nullptr}, {"space", a.Space}};
  if (a.Distance) j["distance"] = *a.Distance;
}

void to_json(json& j, const Album& a) { j = json{{"id", a.ID}, {"name", a.Name}, {"count", a.Count}}; }

void to_json(json& j, const Query& q) { j = json{{"id", q.ID}, {"text", q.Text}, {"at", q.At}}; }

namespace {

// The assignment columns of the photos in a selection; scanPrior reads them by name.
constexpr const char* kPriorSelect =
    "SELECT id, coalesce(category_id, '') AS category, manual, distance, assigned_space FROM photos WHERE id IN (";

// An uncategorized photo arrives here as an empty string, because the SELECT coalesces NULL. The
// UPDATE statements turn it back with nullif, so a restored photo gets NULL again.
PriorAssignment scanPrior(SQLite::Statement& st) {
  PriorAssignment out;
  out.ID = st.getColumn("id").getString();
  out.Prior.Category = st.getColumn("category").getString();
  out.Prior.Manual = st.getColumn("manual").getInt() != 0;
  SQLite::Column distance = st.getColumn("distance");
  // A NULL distance leaves the optional empty, which keeps it apart from a stored distance of 0.
  if (!distance.isNull()) out.Prior.Distance = distance.getDouble();
  out.Prior.Space = st.getColumn("assigned_space").getString();
  return out;
}

// Binds DISTANCE at INDEX, NULL when absent (a reused statement keeps its old bindings).
void bindDistance(SQLite::Statement& st, int index, const std::optional<double>& distance) {
  if (distance) st.bind(index, *distance);
  else st.bind(index);
}

}  // namespace

// The test for a manual decision is part of the UPDATE itself. Reading the flag first and writing
// afterwards would leave a gap in which a manual choice could be overwritten.
void assign(SQLite::Database& db, const std::string& photoID, const Assignment& a, bool onlyIfAutomatic) {
  // An empty category is stored as NULL, and so is an absent distance: ?5 is left unbound then.
  SQLite::Statement st =
      statement(db,
                onlyIfAutomatic
                    ? "UPDATE photos SET category_id = nullif(?1, ''), manual = ?2, distance = ?5, assigned_space = ?3"
                      " WHERE id = ?4 AND manual = 0"
                    : "UPDATE photos SET category_id = nullif(?1, ''), manual = ?2, distance = ?5, assigned_space = ?3"
                      " WHERE id = ?4",
                a.Category, a.Manual ? 1 : 0, a.Space, photoID);
  if (a.Distance) st.bind(5, *a.Distance);
  // With onlyIfAutomatic, zero changed rows can mean a manual photo or a missing one. The count
  // cannot tell them apart, so neither is an error.
  if (st.exec() == 0 && !onlyIfAutomatic) throw Error(kEntryGone);
}

void CollectionStore::Assign(const Context& ctx, const std::string& photoID, const Assignment& a,
                             bool onlyIfAutomatic) {
  conn_.withDB(ctx, [&](SQLite::Database& db) { assign(db, photoID, a, onlyIfAutomatic); });
}

std::vector<PriorAssignment> CollectionStore::AssignMany(const Context& ctx, const std::vector<std::string>& ids,
                                                         const Assignment& a) {
  // Built once, before the transaction, because the read and the write must name exactly the same
  // photos.
  Condition selected = idsArgs(ids);
  return conn_.transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement read(db, std::string(kPriorSelect) + selected.SQL + ")");
    bindArgs(read, selected.Args);
    // SQL returns the rows in no promised order, so they are collected by id and then put in the
    // order of ids.
    std::unordered_map<std::string, PriorAssignment> found;
    found.reserve(ids.size());
    while (read.executeStep()) {
      PriorAssignment row = scanPrior(read);
      found.emplace(row.ID, std::move(row));
    }
    std::vector<PriorAssignment> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
      auto it = found.find(id);
      // This runs before the UPDATE, which by itself would silently skip an id that has no row.
      if (it == found.end()) throw Error(kAlbumPhotoGone);
      // The row is moved out but its key stays in the map, so a repeated id would get an emptied
      // assignment. This is why the ids must be distinct.
      out.push_back(std::move(it->second));
    }
    ctx.check();
    SQLite::Statement write(db,
                            "UPDATE photos SET category_id = nullif(?1, ''), manual = ?2, distance = ?3,"
                            " assigned_space = ?4 WHERE id IN (" +
                                selected.SQL + ")");
    write.bind(1, a.Category);
    write.bind(2, a.Manual ? 1 : 0);
    bindDistance(write, 3, a.Distance);
    write.bind(4, a.Space);
    // The selection's placeholders follow the four numbered ones in the SQL text, so its arguments
    // start at 5. In the SELECT above they are the only ones.
    bindArgs(write, selected.Args, 5);
    write.exec();
    return out;
  });
}

// The write has no condition on manual, so undoing also replaces a manual decision made since. The
// changed-row count is ignored, which is how photos that are gone get passed over.
void CollectionStore::RestoreAssignments(const Context& ctx, const std::vector<PriorAssignment>& prior) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement write(db,
                            "UPDATE photos SET category_id = nullif(?1, ''), manual = ?2, distance = ?3,"
                            " assigned_space = ?4 WHERE id = ?5");
    for (const auto& p : prior) {
      ctx.check();
      // SQLite refuses new bindings on a statement that has run until it is reset. Reset keeps the
      // old values, so all five parameters are bound again for each photo.
      write.reset();
      write.bind(1, p.Prior.Category);
      write.bind(2, p.Prior.Manual ? 1 : 0);
      bindDistance(write, 3, p.Prior.Distance);
      write.bind(4, p.Prior.Space);
      write.bind(5, p.ID);
      write.exec();
    }
  });
}

std::vector<Album> CollectionStore::Albums(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // Counting in a subquery keeps albums without photos in the list, with a count of 0; a plain
    // join would drop them.
    SQLite::Statement st(
        db,
        "SELECT a.id, a.name, (SELECT count(*) FROM album_photos m WHERE m.album_id = a.id) AS photo_count"
        " FROM albums a ORDER BY a.name_key");
    std::vector<Album> out;
    while (st.executeStep())
      out.push_back(Album{st.getColumn("id").getString(), st.getColumn("name").getString(),
                          st.getColumn("photo_count").getInt64()});
    return out;
  });
}

std::string CollectionStore::AddToAlbum(const Context& ctx, const std::string& rawName,
                                        const std::vector<std::string>& photoIDs) {
  // Trimming comes before both the check and the key, so " Trip " and "trip" lead to the same
  // album.
  std::string name = trimUnicodeSpace(rawName);
  if (!ValidateName(name)) throw Error(kInvalidAlbumName);
  std::string key = nameKey(name);
  return conn_.transaction(ctx, [&](SQLite::Database& db) {
    // An album whose name differs only in case is the same album and keeps its name.
    statement(db, "INSERT INTO albums(id, name, name_key) VALUES(?, ?, ?) ON CONFLICT(name_key) DO NOTHING",
              common::newID(), name, key)
        .exec();
    // When the album already existed, the insert did nothing and the new id was discarded. The id
    // is therefore looked up by key, which works in both cases.
    SQLite::Statement find = statement(db, "SELECT id FROM albums WHERE name_key = ?", key);
    if (!find.executeStep()) throw Error(kEntryGone);
    std::string albumID = find.getColumn("id").getString();
    // A photo that is already a member, or is listed twice, is skipped. The conflict clause covers
    // uniqueness only, so a reference to an unknown photo still fails.
    SQLite::Statement add(db, "INSERT INTO album_photos(album_id, photo_id) VALUES(?, ?) ON CONFLICT DO NOTHING");
    for (const auto& id : photoIDs) {
      ctx.check();
      // A failure here also takes back an album created by the insert above, since both belong to
      // one transaction.
      execReferencing(rebind(add, albumID, id), kAlbumPhotoGone);
    }
    return albumID;
  });
}

void CollectionStore::DeleteAlbum(const Context& ctx, const std::string& id) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    // The number of deleted rows is the only test for existence, so no separate lookup is needed.
    if (statement(db, "DELETE FROM albums WHERE id = ?", id).exec() == 0) throw Error(kEntryGone);
  });
}

void CollectionStore::RemoveMember(const Context& ctx, const std::string& albumID, const std::string& photoID) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    statement(db, "DELETE FROM album_photos WHERE album_id = ? AND photo_id = ?", albumID, photoID).exec();
  });
}

std::vector<Query> searchHistory(SQLite::Database& db) {
  // The id settles equal times, so the order is fixed. Remember trims with the same ordering and
  // limit, so what is listed is what is kept.
  SQLite::Statement st = statement(db, "SELECT id, query, at FROM history ORDER BY at DESC, id LIMIT ?", kHistoryLimit);
  std::vector<Query> out;
  while (st.executeStep())
    out.push_back(
        Query{st.getColumn("id").getString(), st.getColumn("query").getString(), st.getColumn("at").getInt64()});
  return out;
}

std::vector<Query> CollectionStore::History(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) { return searchHistory(db); });
}

// If the newest entry is at 1000 and the clock says 990, the new time is 1001; with the clock at
// 5000 it is 5000. In an empty table the subquery yields NULL, coalesce makes it 0, and the clock
// wins. Repeating a known text moves its row to the top and keeps its id.
void CollectionStore::Remember(const Context& ctx, const std::string& text) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    // Two searches within one millisecond must still keep their order, or the newest could
    // be the one trimmed away: the time only ever moves forward.
    statement(db,
              "INSERT INTO history(id, query, at)"
              " VALUES(?, ?, max(?, coalesce((SELECT max(at) + 1 FROM history), 0)))"
              " ON CONFLICT(query) DO UPDATE SET at = excluded.at",
              common::newID(), text, conn_.now())
        .exec();
    // Trimming after the insert counts the new row too: with 20 entries stored, a new text makes
    // 21 and the oldest goes.
    statement(db, "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY at DESC, id LIMIT ?)",
              kHistoryLimit)
        .exec();
  });
}

void CollectionStore::DeleteHistory(const Context& ctx, const std::string& id) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    if (id.empty()) {
      db.exec("DELETE FROM history");
      return;
    }
    // An id that matches nothing is no error here, unlike in DeleteAlbum.
    statement(db, "DELETE FROM history WHERE id = ?", id).exec();
  });
}

}  // namespace ondalux::catalog
