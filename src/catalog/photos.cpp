/*
 * Keeps sources, photo rows, the links between the two and the thumbnails in SQLite, and turns
 * sources and photos into JSON. A rescan loads what is known with PhotoStamps, writes new or
 * altered files with SavePhoto and unchanged ones with Touch or TouchMany, then calls FinishRoot
 * with the same scan id. That order matters, because FinishRoot marks as missing the links of the
 * source whose stored scan id differs from the one it is given. Free functions such as addRoot and
 * savePhoto work on an open database and leave the transaction to their caller.
 */
#include "catalog/photos.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "catalog/sql.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using Json = nlohmann::ordered_json;

void to_json(Json& j, const Root& root) {
  j = Json{{"id", root.ID}, {"path", root.Path}, {"individual", root.Individual}, {"available", root.Available}};
}

// Only a value that is not an object is refused. A field that is missing or of the wrong type
// keeps its default, so {"path": 5} gives an empty Path and no error; a caller that needs an id or
// a path has to check for it.
void from_json(const Json& j, Root& root) {
  root = Root();
  if (!j.is_object()) throw Error("invalid source record");
  if (auto it = j.find("id"); it != j.end() && it->is_string()) root.ID = it->get<std::string>();
  if (auto it = j.find("path"); it != j.end() && it->is_string()) root.Path = it->get<std::string>();
  if (auto it = j.find("individual"); it != j.end() && it->is_boolean()) root.Individual = it->get<bool>();
  if (auto it = j.find("available"); it != j.end() && it->is_boolean()) root.Available = it->get<bool>();
}

// Path, Digest, Modified and Space stay out of the JSON. The keys problem and distance appear only
// when there is something to report, so a reader has to take a missing key as none.
void to_json(Json& j, const Photo& p) {
  j = Json{{"id", p.ID}, {"name", p.Name}, {"size", p.Size}, {"status", p.Status}};
  if (!p.Problem.empty()) j["problem"] = p.Problem;
  j["present"] = p.Present;
  j["category"] = p.Category;
  j["categoryName"] = p.CategoryName;
  j["manual"] = p.Manual;
  if (p.Distance) j["distance"] = *p.Distance;
  // A null Metadata goes out as {}, so that a reader can look up keys in it without testing for
  // null first.
  j["metadata"] = p.Metadata.is_null() ? Json::object() : p.Metadata;
  j["processed"] = p.Processed;
}

// Reads the row the statement stands on, so the caller must have stepped it. Columns are found by
// name: a SELECT used with this has to supply these exact names, including the aliases
// category_name and assigned_space, or getColumn throws.
Photo scanPhoto(SQLite::Statement& st) {
  Photo p;
  p.ID = st.getColumn("id").getString();
  p.Path = st.getColumn("path").getString();
  p.Name = st.getColumn("name").getString();
  p.Size = st.getColumn("size").getInt64();
  p.Modified = st.getColumn("modified").getInt64();
  p.Digest = st.getColumn("digest").getString();
  p.Status = st.getColumn("status").getString();
  p.Problem = st.getColumn("problem").getString();
  p.Processed = st.getColumn("processed").getInt64();
  p.Category = st.getColumn("category").getString();
  p.CategoryName = st.getColumn("category_name").getString();
  p.Manual = st.getColumn("manual").getInt() != 0;
  // NULL leaves Distance unset. Without the test getDouble would turn NULL into 0.0, which reads
  // as a perfect match rather than as no distance.
  if (const SQLite::Column distance = st.getColumn("distance"); !distance.isNull()) p.Distance = distance.getDouble();
  p.Space = st.getColumn("assigned_space").getString();
  // Stored text that does not parse, zero-length text included, fails the whole read with an Error
  // instead of giving a photo without metadata.
  try {
    p.Metadata = Json::parse(st.getColumn("metadata").getString());
  } catch (const Json::exception& e) {
    throw Error(common::wrapMessage("photo metadata", e.what()));
  }
  p.Present = st.getColumn("present").getInt() != 0;
  return p;
}

// Inserts the source, or finds the one already stored under the same path. The conflict branch
// sets path to the value it has to match anyway: with DO NOTHING, RETURNING would give no row for
// a known path and its id would be lost.
Root addRoot(SQLite::Database& db, const Root& root) {
  SQLite::Statement st = statement(db,
                                   "INSERT INTO roots(id, path, path_key, individual) VALUES(?, ?, ?, ?) "
                                   "ON CONFLICT(path_key) DO UPDATE SET path = excluded.path RETURNING id, individual",
                                   root.ID, root.Path, root.Path, root.Individual ? 1 : 0);
  if (!st.executeStep()) throw Error(kEntryGone);
  // The id and the individual flag come from the stored row and may differ from those passed in:
  // adding a known path under a fresh id returns the old id. Available is merely copied from the
  // argument.
  Root out = root;
  out.ID = st.getColumn("id").getString();
  out.Individual = st.getColumn("individual").getInt() != 0;
  return out;
}

void savePhoto(SQLite::Database& db, const Photo& photo, std::string_view thumb, int64_t processed) {
  // The column must hold text that scanPhoto can parse, so a null value is stored as {}.
  std::string metadata = photo.Metadata.is_null() ? "{}" : photo.Metadata.dump();
  // On a known id, path, path_key and name are left as stored. The CASE has no ELSE, so a photo
  // with manual = 1 keeps its category and another one falls back to NULL, that is, uncategorized.
  // Distance and assigned space are reset for both, since they were worked out from the earlier
  // content.
  statement(db,
            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, "
            "processed) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET size = excluded.size, modified = excluded.modified, "
            "digest = excluded.digest, status = excluded.status, problem = excluded.problem, "
            "metadata = excluded.metadata, processed = excluded.processed, distance = NULL, "
            "assigned_space = '', category_id = CASE WHEN photos.manual = 1 THEN photos.category_id END",
            photo.ID, photo.Path, photo.Path, photo.Name, photo.Size, photo.Modified, photo.Digest, photo.Status,
            photo.Problem, metadata, processed)
      .exec();
  // Everything computed from the old file content is stale now.
  for (const char* table : {"thumbs", "embeddings", "tags", "tagged", "ocr_documents", "analysis_failures"})
    statement(db, std::string("DELETE FROM ") + table + " WHERE photo_id = ?", photo.ID).exec();
  // The loop above has already removed the former thumbnail, so an empty THUMB leaves the photo
  // with none, and the plain INSERT cannot meet an older row.
  if (!thumb.empty()) {
    SQLite::Statement t = statement(db, "INSERT INTO thumbs(photo_id, data) VALUES(?, ?)", photo.ID);
    bindBlob(t, 2, thumb);
    t.exec();
  }
}

bool within(const std::string& path, const std::string& location) {
  // An empty location would otherwise turn into the prefix "/" and contain every absolute path;
  // back() below also needs at least one character.
  if (location.empty()) return false;
  if (path == location) return true;
  // The closing slash stops a match in the middle of a name: "/a/bc" starts with "/a/b" but not
  // with "/a/b/". A location that already ends in a slash, such as "/", is taken as it is, because
  // "//" would match no ordinary path.
  std::string prefix = location.back() == '/' ? location : location + "/";
  return path.starts_with(prefix);
}

namespace {

// The kind of entry must still fit the source: a folder source whose path is now a regular file
// counts as unavailable. stat follows symbolic links, so the target decides, and any failure of
// stat, a denied permission as much as a missing file, gives false.
bool available(const Root& root) {
  struct stat st {};
  if (::stat(root.Path.c_str(), &st) != 0) return false;
  return root.Individual ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

// Creates or refreshes the link of a photo to a source and marks it present. Parameters in order:
// source id, photo id, relative path, scan id. The conflict branch brings back a link that
// FinishRoot had marked missing.
constexpr const char* kWriteLink =
    "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, ?, 1) "
    "ON CONFLICT(root_id, photo_id) DO UPDATE SET relative = excluded.relative, seen = excluded.seen, present = 1";

// WHERE is pasted into the statement, so it must be fixed program text with exactly one
// placeholder; VALUE is bound to that. The row goes through scanPhoto, and no match throws NoRows.
Photo onePhoto(SQLite::Database& db, const char* where, const std::string& value) {
  SQLite::Statement st = statement(db, std::string("SELECT ") + kPhotoColumns + kPhotoFrom + where, value);
  if (!st.executeStep()) throw common::NoRows();
  return scanPhoto(st);
}

// The row ids as a JSON array, for json_each.
std::string jsonIntegers(const std::vector<const FoundLink*>& links) {
  std::string out = "[";
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminating zero, hence the append by range below.
  char buf[24];
  for (const FoundLink* l : links) {
    // A size above 1 means that an id already follows the bracket. Row ids 7 and 12 give "[7,12]",
    // and no links give "[]".
    if (out.size() > 1) out += ',';
    auto end = std::to_chars(buf, buf + sizeof buf, l->Link).ptr;
    out.append(buf, end);
  }
  return out + "]";
}

// Sets the scan id on the links LINKS name with one statement. The rows were loaded by this
// same scan, and the catalog's only writer runs one job at a time, so each row id still names
// the link it was loaded as; the conditions on source and presence and the count of updated rows
// catch a link that went away or was marked missing all the same. False, with nothing changed,
// when some link did not match.
bool touchLoaded(SQLite::Database& db, const std::string& rootID, const std::vector<const FoundLink*>& links,
                 const std::string& scanID) {
  // The caller already has a transaction open. The savepoint lets this one update be undone
  // without losing the rest of it.
  db.exec("SAVEPOINT touch_loaded");
  int updated = 0;
  {
    // +root_id keeps the planner on the row ids: the (root, photo) index would visit the table
    // in photo id order, a random page for every row.
    updated = statement(db,
                        "UPDATE root_photos SET seen = ?1 WHERE rowid IN (SELECT value FROM json_each(?2)) "
                        "AND +root_id = ?3 AND present = 1",
                        scanID, jsonIntegers(links), rootID)
                  .exec();
  }
  // A row id listed twice also fails here: links 7 and 7 update one row, and 1 differs from 2. The
  // caller then writes the entries one by one, which copes with repeats.
  bool all = static_cast<size_t>(updated) == links.size();
  // ROLLBACK TO undoes the update but leaves the savepoint open, so the RELEASE below is needed in
  // both cases.
  if (!all) db.exec("ROLLBACK TO touch_loaded");
  db.exec("RELEASE touch_loaded");
  return all;
}

}  // namespace

Root PhotoStore::AddRoot(const Context& ctx, const Root& root) {
  return conn_.transaction(ctx, [&](SQLite::Database& db) { return addRoot(db, root); });
}

StoredRoots PhotoStore::AddRoots(const Context& ctx, const std::vector<Root>& roots) {
  return conn_.transaction(ctx, [&](SQLite::Database& db) {
    // Read once, inside the transaction, and used for the whole batch.
    std::vector<std::string> outputs = exportPaths(db);
    auto exported = [&](const Root& r) {
      return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& o) { return within(r.Path, o); });
    };
    SQLite::Statement known(db, "SELECT 1 FROM roots WHERE path_key = ?");
    StoredRoots out;
    for (const Root& r : roots) {
      // Asked before addRoot runs, since afterwards a new path and a known one look the same.
      // Earlier inserts of this transaction are visible, so a path stored by this batch and listed
      // again counts as known the second time.
      bool isKnown = rebind(known, r.Path).executeStep();
      // The answer is already copied; resetting ends the read before addRoot writes to the same
      // table.
      known.reset();
      if (isKnown) {
        out.Roots.push_back(addRoot(db, r));
        continue;
      }
      // Only single files are held back; a new folder inside an export destination is stored like
      // any other. A file held back is returned with the caller's own id, and no row exists under
      // that id.
      Root stored = r.Individual && exported(r) ? r : addRoot(db, r);
      out.Added.insert(stored.ID);
      out.Roots.push_back(std::move(stored));
    }
    return out;
  });
}

std::vector<Root> PhotoStore::Roots(const Context& ctx) {
  std::vector<Root> out = conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT id, path, individual FROM roots ORDER BY path");
    std::vector<Root> roots;
    while (st.executeStep()) {
      Root r;
      r.ID = st.getColumn("id").getString();
      r.Path = st.getColumn("path").getString();
      r.Individual = st.getColumn("individual").getInt() != 0;
      roots.push_back(std::move(r));
    }
    return roots;
  });
  // Looked up after the connection is released: a slow disk must not hold the catalog.
  for (auto& r : out) r.Available = available(r);
  return out;
}

// The second DELETE finds photos with no link left, so it depends on the source's link rows going
// away together with its row in roots. It looks at the whole table: a photo that had lost its last
// link earlier is removed as well, while one that another source links to stays.
void PhotoStore::ForgetRoot(const Context& ctx, const std::string& rootID) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    changed(statement(db, "DELETE FROM roots WHERE id = ?", rootID).exec());
    db.exec("DELETE FROM photos WHERE NOT EXISTS (SELECT 1 FROM root_photos rp WHERE rp.photo_id = photos.id)");
  });
}

std::vector<RelinkEntry> PhotoStore::RelinkEntries(const Context& ctx, const std::string& rootID) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // Presence is not tested, so photos marked missing are listed too; after a folder has moved,
    // those are the ones to find again.
    SQLite::Statement st =
        statement(db,
                  "SELECT p.id, rp.relative, p.digest, p.size FROM root_photos rp "
                  "JOIN photos p ON p.id = rp.photo_id WHERE rp.root_id = ? ORDER BY rp.relative, p.id",
                  rootID);
    std::vector<RelinkEntry> out;
    while (st.executeStep()) {
      out.push_back({st.getColumn("id").getString(), st.getColumn("relative").getString(),
                     st.getColumn("digest").getString(), st.getColumn("size").getInt64()});
    }
    return out;
  });
}

// The source keeps its id, and so its links survive the move. Their relative paths and presence
// are not rewritten here; only the paths of the source and of the photos in MOVES change.
void PhotoStore::Relink(const Context& ctx, const Root& root, const std::map<std::string, std::string>& moves) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    changed(
        statement(db, "UPDATE roots SET path = ?, path_key = ? WHERE id = ?", root.Path, root.Path, root.ID).exec());
    SQLite::Statement unlink(db, "DELETE FROM root_photos WHERE photo_id = ? AND root_id <> ?");
    SQLite::Statement move(db, "UPDATE photos SET path = ?, path_key = ?, name = ? WHERE id = ?");
    for (const auto& [photoID, path] : moves) {
      // Another source's link describes the place the photo has just left, so only the link to
      // this source is kept.
      rebind(unlink, photoID, root.ID).exec();
      changed(rebind(move, path, path, common::baseName(path), photoID).exec());
    }
  });
}

Photo PhotoStore::GetPhoto(const Context& ctx, const std::string& id) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) { return onePhoto(db, " WHERE p.id = ?", id); });
}

Photo PhotoStore::ByPath(const Context& ctx, const std::string& path) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) { return onePhoto(db, " WHERE p.path_key = ?", path); });
}

void PhotoStore::SavePhoto(const Context& ctx, const Photo& photo, const std::string& rootID,
                           const std::string& relative, const std::string& scanID, std::string_view thumb) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    // The time of processing comes from the store's clock; the Processed value of the photo passed
    // in is ignored.
    savePhoto(db, photo, thumb, conn_.now());
    // Comes after the photo row, which the link refers to by id.
    statement(db, kWriteLink, rootID, photo.ID, relative, scanID).exec();
  });
}

void PhotoStore::Touch(const Context& ctx, const std::string& rootID, const std::string& photoID,
                       const std::string& relative, const std::string& scanID) {
  conn_.withDB(ctx, [&](SQLite::Database& db) { statement(db, kWriteLink, rootID, photoID, relative, scanID).exec(); });
}

void PhotoStore::TouchMany(const Context& ctx, const std::string& rootID, const std::vector<FoundLink>& entries,
                           const std::string& scanID) {
  if (entries.empty()) return;
  // Holds pointers into ENTRIES, which stays unchanged for the length of the call. Example:
  // entries with links 7, 9 and 0 put the first two here. If both rows still match, one statement
  // handles them and only the third reaches the loop. If 9 has been marked missing, one row is
  // updated instead of two, the update is undone, and all three go through the loop.
  std::vector<const FoundLink*> loaded;
  for (const auto& e : entries)
    if (e.Link > 0) loaded.push_back(&e);
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    bool loadedDone = !loaded.empty() && touchLoaded(db, rootID, loaded, scanID);
    // Most other links only need the new scan id too; that update leaves the (photo, present)
    // index alone.
    SQLite::Statement seen(db,
                           "UPDATE root_photos SET seen = ?4 WHERE root_id = ?1 AND photo_id = ?2 AND relative = ?3 "
                           "AND present = 1");
    SQLite::Statement write(db, kWriteLink);
    for (const auto& e : entries) {
      // Passed over only if the joint update went through; otherwise loaded links need the same
      // treatment as new ones.
      if (loadedDone && e.Link > 0) continue;
      // No updated row means that the link is new, was marked missing or has another relative
      // path. The full upsert below then sets the whole link.
      if (rebind(seen, rootID, e.PhotoID, e.Relative, scanID).exec() > 0) continue;
      rebind(write, rootID, e.PhotoID, e.Relative, scanID).exec();
    }
  });
}

std::vector<LinkStamp> PhotoStore::PhotoStamps(const Context& ctx, const std::string& rootID) {
  // Links marked missing are returned as well, with Present false, so a caller must test it before
  // it treats a photo as still in place.
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // The link rows in row order, and each photo through its id: both tables are then read
    // roughly in page order (a link is written with its photo), where going through the
    // (root, photo) index would read a random page of each for every photo.
    SQLite::Statement st =
        statement(db,
                  "SELECT rp.rowid AS link, rp.relative, rp.present, p.path, p.id, p.size, p.modified, "
                  "p.status FROM root_photos rp JOIN photos p ON p.id = rp.photo_id "
                  "WHERE rp.rowid IN (SELECT rowid FROM root_photos WHERE root_id = ?) "
                  "ORDER BY rp.rowid",
                  rootID);
    std::vector<LinkStamp> out;
    while (st.executeStep()) {
      LinkStamp s;
      s.Link = st.getColumn("link").getInt64();
      s.Relative = st.getColumn("relative").getString();
      s.Present = st.getColumn("present").getInt() != 0;
      s.Path = st.getColumn("path").getString();
      s.ID = st.getColumn("id").getString();
      s.Size = st.getColumn("size").getInt64();
      s.Modified = st.getColumn("modified").getInt64();
      s.Status = st.getColumn("status").getString();
      out.push_back(std::move(s));
    }
    return out;
  });
}

// Must run after the scan has touched everything it found: links not yet carrying the scan id
// would be marked missing. Nothing is deleted, and a later Touch makes such a link present again.
void PhotoStore::FinishRoot(const Context& ctx, const std::string& rootID, const std::string& scanID) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    // Row order again, rather than the (root, photo) index's random one.
    statement(db,
              "UPDATE root_photos SET present = 0 "
              "WHERE rowid IN (SELECT rowid FROM root_photos WHERE root_id = ?) AND seen <> ?",
              rootID, scanID)
        .exec();
  });
}

std::string PhotoStore::Thumbnail(const Context& ctx, const std::string& photoID) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st = statement(db, "SELECT data FROM thumbs WHERE photo_id = ?", photoID);
    // An unknown photo and a photo without a stored thumbnail end alike, in NoRows.
    if (!st.executeStep()) throw common::NoRows();
    return blobOf(st.getColumn("data"));
  });
}

// One transaction, so a failure halfway leaves the library as it was.
void PhotoStore::ClearLibrary(const Context& ctx) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    // Jobs first: their categorisation runs and items go with them.
    db.exec("DELETE FROM jobs");
    db.exec("DELETE FROM duplicate_reviews");
    db.exec("DELETE FROM photos");
    db.exec("DELETE FROM roots");
  });
}

void PhotoStore::AttachReplacement(const Context& ctx, const std::string& photoID, const std::string& path,
                                   const Photo& facts, std::string_view thumb) {
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    // A path that is already a source keeps its row, id and individual flag, and the new id goes
    // unused. That is why the id is read back below instead of being taken from newID.
    statement(db,
              "INSERT INTO roots(id, path, path_key, individual) VALUES(?, ?, ?, 1) "
              "ON CONFLICT(path_key) DO NOTHING",
              common::newID(), path, path)
        .exec();
    SQLite::Statement find = statement(db, "SELECT id FROM roots WHERE path_key = ?", path);
    if (!find.executeStep()) throw Error(kEntryGone);
    std::string rootID = find.getColumn("id").getString();

    std::string name = common::baseName(path);
    // The photo row is changed in place, so its id, category and assignment stay, unlike in
    // savePhoto, which resets an automatic category.
    changed(statement(db,
                      "UPDATE photos SET path = ?, path_key = ?, name = ?, size = ?, modified = ?, digest = ?, "
                      "metadata = ?, status = 'ready', problem = '' WHERE id = ?",
                      path, path, name, facts.Size, facts.Modified, facts.Digest,
                      facts.Metadata.is_null() ? std::string("{}") : facts.Metadata.dump(), photoID)
                .exec());
    // For a link that already exists, the stored scan id is left alone. The file is itself the
    // source, so its relative path is just its name. Links of the photo to other sources are not
    // touched.
    statement(db,
              "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, '', 1) "
              "ON CONFLICT(root_id, photo_id) DO UPDATE SET relative = excluded.relative, present = 1",
              rootID, photoID, name)
        .exec();
    // An upsert, because nothing here has removed an earlier thumbnail of the photo.
    SQLite::Statement t = statement(db,
                                    "INSERT INTO thumbs(photo_id, data) VALUES(?, ?) "
                                    "ON CONFLICT(photo_id) DO UPDATE SET data = excluded.data",
                                    photoID);
    bindBlob(t, 2, thumb);
    t.exec();
  });
}

}  // namespace ondalux::catalog
