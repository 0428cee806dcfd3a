#include "catalog/photos.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "catalog/store.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"

namespace ondalux::catalog {

using common::Error;
using Json = nlohmann::json;

void to_json(Json& j, const Root& root) {
  j = Json{{"id", root.ID}, {"path", root.Path}, {"individual", root.Individual}, {"available", root.Available}};
}

void from_json(const Json& j, Root& root) {
  root = Root();
  if (!j.is_object()) throw Error("invalid source record");
  if (auto it = j.find("id"); it != j.end() && it->is_string()) root.ID = it->get<std::string>();
  if (auto it = j.find("path"); it != j.end() && it->is_string()) root.Path = it->get<std::string>();
  if (auto it = j.find("individual"); it != j.end() && it->is_boolean()) root.Individual = it->get<bool>();
  if (auto it = j.find("available"); it != j.end() && it->is_boolean()) root.Available = it->get<bool>();
}

void to_json(Json& j, const Photo& p) {
  j = Json{{"id", p.ID},
           {"name", p.Name},
           {"size", p.Size},
           {"status", p.Status},
           {"present", p.Present},
           {"category", p.Category},
           {"categoryName", p.CategoryName},
           {"manual", p.Manual},
           {"metadata", p.Metadata.is_null() ? Json::object() : p.Metadata},
           {"processed", p.Processed}};
  if (!p.Problem.empty()) j["problem"] = p.Problem;
  if (p.Distance) j["distance"] = *p.Distance;
}

Photo scanPhoto(SQLite::Statement& st) {
  Photo p;
  p.ID = st.getColumn(0).getString();
  p.Path = st.getColumn(1).getString();
  p.Name = st.getColumn(2).getString();
  p.Size = st.getColumn(3).getInt64();
  p.Modified = st.getColumn(4).getInt64();
  p.Digest = st.getColumn(5).getString();
  p.Status = st.getColumn(6).getString();
  p.Problem = st.getColumn(7).getString();
  p.Processed = st.getColumn(8).getInt64();
  p.Category = st.getColumn(9).getString();
  p.CategoryName = st.getColumn(10).getString();
  p.Manual = st.getColumn(11).getInt() != 0;
  if (!st.getColumn(12).isNull()) p.Distance = st.getColumn(12).getDouble();
  p.Space = st.getColumn(13).getString();
  try {
    p.Metadata = Json::parse(st.getColumn(14).getString());
  } catch (const Json::exception& e) {
    throw Error(common::wrapMessage("photo metadata", e.what()));
  }
  p.Present = st.getColumn(15).getInt() != 0;
  return p;
}

void changed(int affectedRows) {
  if (affectedRows == 0) throw Error(kEntryGone);
}

Root addRoot(SQLite::Database& db, const Root& root) {
  SQLite::Statement st(db,
                       "INSERT INTO roots(id, path, path_key, individual) VALUES(?, ?, ?, ?) "
                       "ON CONFLICT(path_key) DO UPDATE SET path = excluded.path RETURNING id, individual");
  st.bind(1, root.ID);
  st.bind(2, root.Path);
  st.bind(3, root.Path);
  st.bind(4, root.Individual ? 1 : 0);
  if (!st.executeStep()) throw Error(kEntryGone);
  Root out = root;
  out.ID = st.getColumn(0).getString();
  out.Individual = st.getColumn(1).getInt() != 0;
  return out;
}

void savePhoto(SQLite::Database& db, const Photo& photo, std::string_view thumb) {
  std::string metadata = photo.Metadata.is_null() ? "{}" : photo.Metadata.dump();
  SQLite::Statement ins(db,
                        "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, "
                        "processed) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT(id) DO UPDATE SET size = excluded.size, modified = excluded.modified, "
                        "digest = excluded.digest, status = excluded.status, problem = excluded.problem, "
                        "metadata = excluded.metadata, processed = excluded.processed, distance = NULL, "
                        "assigned_space = '', category_id = CASE WHEN photos.manual = 1 THEN photos.category_id END");
  ins.bind(1, photo.ID);
  ins.bind(2, photo.Path);
  ins.bind(3, photo.Path);
  ins.bind(4, photo.Name);
  ins.bind(5, photo.Size);
  ins.bind(6, photo.Modified);
  ins.bind(7, photo.Digest);
  ins.bind(8, photo.Status);
  ins.bind(9, photo.Problem);
  ins.bind(10, metadata);
  ins.bind(11, static_cast<int64_t>(common::now()));
  ins.exec();
  // Everything computed from the old file content is stale now.
  for (const char* table : {"thumbs", "embeddings", "tags", "tagged", "ocr_documents", "analysis_failures"}) {
    SQLite::Statement del(db, std::string("DELETE FROM ") + table + " WHERE photo_id = ?");
    del.bind(1, photo.ID);
    del.exec();
  }
  if (!thumb.empty()) {
    SQLite::Statement t(db, "INSERT INTO thumbs(photo_id, data) VALUES(?, ?)");
    t.bind(1, photo.ID);
    t.bind(2, thumb.data(), static_cast<int>(thumb.size()));
    t.exec();
  }
}

namespace {

bool available(const Root& root) {
  struct stat st {};
  if (::stat(root.Path.c_str(), &st) != 0) return false;
  return root.Individual ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr const char* kWriteLink =
    "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, ?, 1) "
    "ON CONFLICT(root_id, photo_id) DO UPDATE SET relative = excluded.relative, seen = excluded.seen, present = 1";

void bindLink(SQLite::Statement& st, const std::string& rootID, const std::string& photoID,
              const std::string& relative, const std::string& scanID) {
  st.bind(1, rootID);
  st.bind(2, photoID);
  st.bind(3, relative);
  st.bind(4, scanID);
}

void writeLink(SQLite::Database& db, const std::string& rootID, const std::string& photoID, const std::string& relative,
               const std::string& scanID) {
  SQLite::Statement st(db, kWriteLink);
  st.bind(1, rootID);
  st.bind(2, photoID);
  st.bind(3, relative);
  st.bind(4, scanID);
  st.exec();
}

Photo onePhoto(SQLite::Database& db, const char* where, const std::string& value) {
  SQLite::Statement st(db, std::string("SELECT ") + kPhotoColumns + kPhotoFrom + where);
  st.bind(1, value);
  if (!st.executeStep()) throw common::NoRows();
  return scanPhoto(st);
}

}  // namespace

Root Store::AddRoot(const Context& ctx, const Root& root) {
  try {
    return transaction(ctx, [&](SQLite::Database& db) { return addRoot(db, root); });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<Root> Store::Roots(const Context& ctx) {
  ctx.check();
  std::vector<Root> out;
  try {
    withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT id, path, individual FROM roots ORDER BY path");
      while (st.executeStep()) {
        Root r;
        r.ID = st.getColumn(0).getString();
        r.Path = st.getColumn(1).getString();
        r.Individual = st.getColumn(2).getInt() != 0;
        out.push_back(std::move(r));
      }
    });
  } catch (...) {
    rethrowDB();
  }
  // Looked up after the connection is released: a slow disk must not hold the catalog.
  for (auto& r : out) r.Available = available(r);
  return out;
}

void Store::ForgetRoot(const Context& ctx, const std::string& rootID) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      SQLite::Statement del(db, "DELETE FROM roots WHERE id = ?");
      del.bind(1, rootID);
      changed(del.exec());
      db.exec("DELETE FROM photos WHERE NOT EXISTS (SELECT 1 FROM root_photos rp WHERE rp.photo_id = photos.id)");
    });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<RelinkEntry> Store::RelinkEntries(const Context& ctx, const std::string& rootID) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "SELECT p.id, rp.relative, p.digest, p.size FROM root_photos rp "
                           "JOIN photos p ON p.id = rp.photo_id WHERE rp.root_id = ? ORDER BY rp.relative, p.id");
      st.bind(1, rootID);
      std::vector<RelinkEntry> out;
      while (st.executeStep()) {
        out.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString(),
                       st.getColumn(3).getInt64()});
      }
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::Relink(const Context& ctx, const Root& root, const std::map<std::string, std::string>& moves) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      SQLite::Statement up(db, "UPDATE roots SET path = ?, path_key = ? WHERE id = ?");
      up.bind(1, root.Path);
      up.bind(2, root.Path);
      up.bind(3, root.ID);
      changed(up.exec());
      SQLite::Statement unlink(db, "DELETE FROM root_photos WHERE photo_id = ? AND root_id <> ?");
      SQLite::Statement move(db, "UPDATE photos SET path = ?, path_key = ?, name = ? WHERE id = ?");
      for (const auto& [photoID, path] : moves) {
        unlink.bind(1, photoID);
        unlink.bind(2, root.ID);
        unlink.exec();
        unlink.reset();
        move.bind(1, path);
        move.bind(2, path);
        move.bind(3, baseName(path));
        move.bind(4, photoID);
        changed(move.exec());
        move.reset();
      }
    });
  } catch (...) {
    rethrowDB();
  }
}

Photo Store::GetPhoto(const Context& ctx, const std::string& id) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) { return onePhoto(db, " WHERE p.id = ?", id); });
  } catch (...) {
    rethrowDB();
  }
}

Photo Store::ByPath(const Context& ctx, const std::string& path) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) { return onePhoto(db, " WHERE p.path_key = ?", path); });
  } catch (...) {
    rethrowDB();
  }
}

void Store::SavePhoto(const Context& ctx, const Photo& photo, const std::string& rootID, const std::string& relative,
                      const std::string& scanID, std::string_view thumb) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      savePhoto(db, photo, thumb);
      writeLink(db, rootID, photo.ID, relative, scanID);
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::Touch(const Context& ctx, const std::string& rootID, const std::string& photoID,
                  const std::string& relative, const std::string& scanID) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) { writeLink(db, rootID, photoID, relative, scanID); });
  } catch (...) {
    rethrowDB();
  }
}

namespace {

// The row ids as a JSON array, for json_each.
std::string jsonIntegers(const std::vector<const FoundLink*>& links) {
  std::string out = "[";
  char buf[24];
  for (const FoundLink* l : links) {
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
  db.exec("SAVEPOINT touch_loaded");
  int updated = 0;
  {
    // +root_id keeps the planner on the row ids: the (root, photo) index would visit the table
    // in photo id order, a random page for every row.
    SQLite::Statement st(db,
                         "UPDATE root_photos SET seen = ?1 WHERE rowid IN (SELECT value FROM json_each(?2)) "
                         "AND +root_id = ?3 AND present = 1");
    st.bind(1, scanID);
    st.bind(2, jsonIntegers(links));
    st.bind(3, rootID);
    updated = st.exec();
  }
  bool all = static_cast<size_t>(updated) == links.size();
  if (!all) db.exec("ROLLBACK TO touch_loaded");
  db.exec("RELEASE touch_loaded");
  return all;
}

}  // namespace

void Store::TouchMany(const Context& ctx, const std::string& rootID, const std::vector<FoundLink>& entries,
                      const std::string& scanID) {
  if (entries.empty()) return;
  std::vector<const FoundLink*> loaded;
  for (const auto& e : entries)
    if (e.Link > 0) loaded.push_back(&e);
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      bool loadedDone = !loaded.empty() && touchLoaded(db, rootID, loaded, scanID);
      // Most other links only need the new scan id too; that update leaves the (photo, present)
      // index alone.
      SQLite::Statement seen(db,
                             "UPDATE root_photos SET seen = ?4 WHERE root_id = ?1 AND photo_id = ?2 AND relative = ?3 "
                             "AND present = 1");
      SQLite::Statement st(db, kWriteLink);
      for (const auto& e : entries) {
        if (loadedDone && e.Link > 0) continue;
        bindLink(seen, rootID, e.PhotoID, e.Relative, scanID);
        int updated = seen.exec();
        seen.reset();
        if (updated > 0) continue;
        bindLink(st, rootID, e.PhotoID, e.Relative, scanID);
        st.exec();
        st.reset();
      }
    });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<LinkStamp> Store::PhotoStamps(const Context& ctx, const std::string& rootID) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      // The link rows in row order, and each photo through its id: both tables are then read
      // roughly in page order (a link is written with its photo), where going through the
      // (root, photo) index would read a random page of each for every photo.
      SQLite::Statement st(db,
                           "SELECT rp.rowid, rp.relative, rp.present, p.path, p.id, p.size, p.modified, p.status "
                           "FROM root_photos rp JOIN photos p ON p.id = rp.photo_id "
                           "WHERE rp.rowid IN (SELECT rowid FROM root_photos WHERE root_id = ?) ORDER BY rp.rowid");
      st.bind(1, rootID);
      std::vector<LinkStamp> out;
      while (st.executeStep()) {
        LinkStamp s;
        s.Link = st.getColumn(0).getInt64();
        s.Relative = st.getColumn(1).getString();
        s.Present = st.getColumn(2).getInt() != 0;
        s.Path = st.getColumn(3).getString();
        s.ID = st.getColumn(4).getString();
        s.Size = st.getColumn(5).getInt64();
        s.Modified = st.getColumn(6).getInt64();
        s.Status = st.getColumn(7).getString();
        out.push_back(std::move(s));
      }
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::FinishRoot(const Context& ctx, const std::string& rootID, const std::string& scanID) {
  ctx.check();
  try {
    withDB([&](SQLite::Database& db) {
      // Row order again, rather than the (root, photo) index's random one.
      SQLite::Statement st(db,
                           "UPDATE root_photos SET present = 0 "
                           "WHERE rowid IN (SELECT rowid FROM root_photos WHERE root_id = ?) AND seen <> ?");
      st.bind(1, rootID);
      st.bind(2, scanID);
      st.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

std::string Store::Thumbnail(const Context& ctx, const std::string& photoID) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT data FROM thumbs WHERE photo_id = ?");
      st.bind(1, photoID);
      if (!st.executeStep()) throw common::NoRows();
      const auto& col = st.getColumn(0);
      return std::string(static_cast<const char*>(col.getBlob()), static_cast<size_t>(col.getBytes()));
    });
  } catch (...) {
    rethrowDB();
  }
}

void Store::ClearLibrary(const Context& ctx) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      // Jobs first: their categorisation runs and items go with them.
      db.exec("DELETE FROM jobs");
      db.exec("DELETE FROM duplicate_reviews");
      db.exec("DELETE FROM photos");
      db.exec("DELETE FROM roots");
    });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<Photo> Store::FindByName(const Context& ctx, const std::string& text, int limit) {
  if (text.empty()) throw common::NoRows();
  Filter f;
  f.Name = text;
  f.Limit = limit;
  return GetPage(ctx, f).Photos;
}

void Store::AttachReplacement(const Context& ctx, const std::string& photoID, const std::string& path,
                              const Photo& facts, std::string_view thumb) {
  try {
    transaction(ctx, [&](SQLite::Database& db) {
      Root root;
      root.ID = common::newID();
      root.Path = path;
      root.Individual = true;
      SQLite::Statement ins(db,
                            "INSERT INTO roots(id, path, path_key, individual) VALUES(?, ?, ?, 1) "
                            "ON CONFLICT(path_key) DO NOTHING");
      ins.bind(1, root.ID);
      ins.bind(2, path);
      ins.bind(3, path);
      ins.exec();
      SQLite::Statement find(db, "SELECT id FROM roots WHERE path_key = ?");
      find.bind(1, path);
      if (!find.executeStep()) throw Error(kEntryGone);
      root.ID = find.getColumn(0).getString();

      std::string name = baseName(path);
      SQLite::Statement up(db,
                           "UPDATE photos SET path = ?, path_key = ?, name = ?, size = ?, modified = ?, digest = ?, "
                           "metadata = ?, status = 'ready', problem = '' WHERE id = ?");
      up.bind(1, path);
      up.bind(2, path);
      up.bind(3, name);
      up.bind(4, facts.Size);
      up.bind(5, facts.Modified);
      up.bind(6, facts.Digest);
      up.bind(7, facts.Metadata.is_null() ? std::string("{}") : facts.Metadata.dump());
      up.bind(8, photoID);
      changed(up.exec());

      SQLite::Statement link(db,
                             "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, '', 1) "
                             "ON CONFLICT(root_id, photo_id) DO UPDATE SET relative = excluded.relative, present = 1");
      link.bind(1, root.ID);
      link.bind(2, photoID);
      link.bind(3, name);
      link.exec();

      SQLite::Statement t(db, "INSERT INTO thumbs(photo_id, data) VALUES(?, ?) "
                              "ON CONFLICT(photo_id) DO UPDATE SET data = excluded.data");
      t.bind(1, photoID);
      // A null pointer would bind SQL NULL rather than an empty blob.
      static const char nothing = 0;
      t.bind(2, thumb.empty() ? &nothing : thumb.data(), static_cast<int>(thumb.size()));
      t.exec();
    });
  } catch (...) {
    rethrowDB();
  }
}

std::vector<std::string> Store::OutputLocations(const Context& ctx) {
  ctx.check();
  try {
    return withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT path FROM exports ORDER BY path");
      std::vector<std::string> out;
      while (st.executeStep()) out.push_back(st.getColumn(0).getString());
      return out;
    });
  } catch (...) {
    rethrowDB();
  }
}

}  // namespace ondalux::catalog
