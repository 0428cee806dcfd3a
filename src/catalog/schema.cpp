// Schema versions 1-5 and the upgrade procedure. Each version is applied in its own
// transaction; the statements of a version are never changed once released.

#include <string>

#include "catalog/sql.h"
#include "catalog/store.h"
#include "common/util.h"

namespace ondalux::catalog {

namespace {

// Uniqueness rests on path_key and name_key, not on the path or name shown. A photo has at most
// one embedding whatever the space, as photo_id alone is the key. Deleting a category removes its
// examples and sets its photos' category_id to NULL, but their distance stays, so readers of
// distances must check the category too. These actions need foreign_keys, which Connection::open
// turns on. A query in statistics.cpp names by_category and fails without it.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE roots (id TEXT PRIMARY KEY, path TEXT NOT NULL, path_key TEXT NOT NULL UNIQUE, individual INTEGER NOT NULL);
CREATE TABLE categories (id TEXT PRIMARY KEY, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, query TEXT NOT NULL,
  position INTEGER NOT NULL, clip REAL NOT NULL, siglip REAL NOT NULL);
CREATE TABLE examples (id TEXT PRIMARY KEY, category_id TEXT NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  name TEXT NOT NULL, data BLOB NOT NULL);
CREATE TABLE photos (id TEXT PRIMARY KEY, path TEXT NOT NULL, path_key TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  size INTEGER NOT NULL, modified INTEGER NOT NULL, digest TEXT NOT NULL, status TEXT NOT NULL, problem TEXT NOT NULL,
  metadata TEXT NOT NULL, processed INTEGER NOT NULL, category_id TEXT REFERENCES categories(id) ON DELETE SET NULL,
  manual INTEGER NOT NULL DEFAULT 0, distance REAL, assigned_space TEXT NOT NULL DEFAULT '');
CREATE TABLE root_photos (root_id TEXT REFERENCES roots(id) ON DELETE CASCADE,
  photo_id TEXT REFERENCES photos(id) ON DELETE CASCADE, relative TEXT NOT NULL, seen TEXT NOT NULL,
  present INTEGER NOT NULL, PRIMARY KEY (root_id, photo_id));
CREATE TABLE thumbs (photo_id TEXT PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE, data BLOB NOT NULL);
CREATE TABLE embeddings (photo_id TEXT PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE, space TEXT NOT NULL,
  data BLOB NOT NULL);
CREATE TABLE tags (photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE, source TEXT NOT NULL,
  name TEXT NOT NULL, confidence REAL NOT NULL, text TEXT NOT NULL, box TEXT NOT NULL);
CREATE TABLE tagged (photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE, source TEXT NOT NULL,
  revision TEXT NOT NULL, PRIMARY KEY (photo_id, source));
CREATE TABLE albums (id TEXT PRIMARY KEY, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE);
CREATE TABLE album_photos (album_id TEXT NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE, PRIMARY KEY (album_id, photo_id));
CREATE TABLE history (id TEXT PRIMARY KEY, query TEXT NOT NULL UNIQUE, at INTEGER NOT NULL);
CREATE TABLE jobs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, target TEXT NOT NULL, state TEXT NOT NULL,
  total INTEGER NOT NULL DEFAULT 0, processed INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT '', started INTEGER NOT NULL, ended INTEGER);
CREATE TABLE exports (path TEXT PRIMARY KEY);
CREATE INDEX by_root_photo ON root_photos(photo_id, present);
CREATE INDEX by_category ON photos(category_id, processed, id);
CREATE INDEX by_date ON photos(processed, id);
CREATE INDEX by_embedding_space ON embeddings(space);
CREATE INDEX by_tag ON tags(photo_id, name);
)sql";

// The index ocr_index keeps no copy of the text: it reads body from ocr_documents by id, and the
// triggers keep the two in step. FTS5's 'delete' command needs the old body exactly as it was
// indexed, so an update removes that before adding the new one. The triggers must exist before the
// closing INSERT, which relies on them to index the text already in tags. Tags 'EXIT' and 'Gate 4'
// of one photo become two lines of one body; a photo with only blank texts gets no document.
constexpr const char* kVersion2 = R"sql(
CREATE TABLE duplicate_reviews (group_key TEXT PRIMARY KEY, decision TEXT NOT NULL,
  keeper TEXT REFERENCES photos(id) ON DELETE CASCADE,
  CHECK ((decision = 'keep' AND keeper IS NOT NULL) OR (decision = 'dismiss' AND keeper IS NULL)));
CREATE TABLE ocr_documents (id INTEGER PRIMARY KEY,
  photo_id TEXT NOT NULL UNIQUE REFERENCES photos(id) ON DELETE CASCADE, body TEXT NOT NULL);
CREATE VIRTUAL TABLE ocr_index USING fts5(body, content='ocr_documents', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER ocr_insert AFTER INSERT ON ocr_documents BEGIN
  INSERT INTO ocr_index(rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER ocr_delete AFTER DELETE ON ocr_documents BEGIN
  INSERT INTO ocr_index(ocr_index, rowid, body) VALUES ('delete', old.id, old.body);
END;
CREATE TRIGGER ocr_update AFTER UPDATE OF body ON ocr_documents BEGIN
  INSERT INTO ocr_index(ocr_index, rowid, body) VALUES ('delete', old.id, old.body);
  INSERT INTO ocr_index(rowid, body) VALUES (new.id, new.body);
END;
INSERT INTO ocr_documents(photo_id, body)
  SELECT photo_id, group_concat(text, char(10)) FROM
    (SELECT photo_id, text FROM tags WHERE source = 'text' AND trim(text) <> '' ORDER BY photo_id, rowid)
  GROUP BY photo_id;
)sql";

// The CHECK holds review_version to a single row, whose counters show that something changed since
// an earlier reading. The triggers fire per row, cascaded deletes included: removing a category
// with three examples raises rules by 4, so the numbers are for comparing, not for counting edits.
// The wider by_embedding_space lists a space's photos without opening the rows that hold the
// vectors.
constexpr const char* kVersion3 = R"sql(
CREATE TABLE review_version (id INTEGER PRIMARY KEY CHECK (id = 1), rules INTEGER NOT NULL, embeddings INTEGER NOT NULL);
INSERT INTO review_version(id, rules, embeddings) VALUES (1, 0, 0);
CREATE TRIGGER review_rules_add AFTER INSERT ON categories BEGIN UPDATE review_version SET rules = rules + 1; END;
CREATE TRIGGER review_rules_edit AFTER UPDATE ON categories BEGIN UPDATE review_version SET rules = rules + 1; END;
CREATE TRIGGER review_rules_remove AFTER DELETE ON categories BEGIN UPDATE review_version SET rules = rules + 1; END;
CREATE TRIGGER review_example_add AFTER INSERT ON examples BEGIN UPDATE review_version SET rules = rules + 1; END;
CREATE TRIGGER review_example_edit AFTER UPDATE ON examples BEGIN UPDATE review_version SET rules = rules + 1; END;
CREATE TRIGGER review_example_remove AFTER DELETE ON examples BEGIN UPDATE review_version SET rules = rules + 1; END;
CREATE TRIGGER review_embeddings_add AFTER INSERT ON embeddings BEGIN UPDATE review_version SET embeddings = embeddings + 1; END;
CREATE TRIGGER review_embeddings_edit AFTER UPDATE ON embeddings BEGIN UPDATE review_version SET embeddings = embeddings + 1; END;
CREATE TRIGGER review_embeddings_remove AFTER DELETE ON embeddings BEGIN UPDATE review_version SET embeddings = embeddings + 1; END;
DROP INDEX by_embedding_space;
CREATE INDEX by_embedding_space ON embeddings(space, photo_id);
CREATE TABLE analysis_failures (photo_id TEXT PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  space TEXT NOT NULL, problem TEXT NOT NULL);
)sql";

// Deleting a job removes its run and, through that, the run's items. An item outlives what it
// describes: a deleted photo only sets photo_id to NULL, and category_id and category_name are
// plain copies without a foreign key. The index categorize_item_fk lets a photo's deletion find
// its items without a scan, which categorize_photo can't do because it starts with job_id.
constexpr const char* kVersion4 = R"sql(
CREATE TABLE categorize_runs (job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE, space TEXT NOT NULL,
  model TEXT NOT NULL, rule_revision INTEGER NOT NULL, rule_count INTEGER NOT NULL,
  workers INTEGER NOT NULL CHECK (workers IN (1, 2, 4, 8)), roots TEXT NOT NULL, sources TEXT NOT NULL,
  warnings TEXT NOT NULL, started INTEGER NOT NULL);
CREATE TABLE categorize_items (job_id TEXT NOT NULL REFERENCES categorize_runs(job_id) ON DELETE CASCADE,
  seq INTEGER NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, root_ids TEXT NOT NULL, existing_id TEXT NOT NULL,
  photo_id TEXT REFERENCES photos(id) ON DELETE SET NULL,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending', 'categorized', 'unmatched', 'manual', 'failed', 'skipped')),
  category_id TEXT NOT NULL DEFAULT '', category_name TEXT NOT NULL DEFAULT '', problem TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (job_id, seq));
CREATE INDEX categorize_queue ON categorize_items(job_id, state, seq);
CREATE INDEX categorize_photo ON categorize_items(job_id, photo_id, state, category_id);
CREATE INDEX categorize_item_fk ON categorize_items(photo_id);
)sql";

// The capture-date order: the date as the camera wrote it (wall-clock text, which sorts as
// time), so the offset plays no part. A metadata text that is not JSON indexes as no date
// rather than failing the write.
//
// An album's members keep their photo's date beside the membership, so an album page is one walk
// of (album_id, captured, photo_id) however large the album and whatever its years. The column has
// no type, so the date keeps the kind the metadata gives it and sorts exactly as the photo index
// does. Triggers keep it: every new membership takes the photo's date (whoever writes the row),
// and a rewritten date is copied to the photo's memberships.
constexpr const char* kVersion5 = R"sql(
CREATE INDEX by_captured ON photos((CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.captured') END), id);
CREATE INDEX by_category_captured ON photos(category_id,
  (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.captured') END), id);
ALTER TABLE album_photos ADD COLUMN captured;
UPDATE album_photos SET captured = (SELECT CASE WHEN json_valid(p.metadata) THEN json_extract(p.metadata, '$.captured')
  END FROM photos p WHERE p.id = album_photos.photo_id);
CREATE INDEX album_by_captured ON album_photos(album_id, captured, photo_id);
CREATE INDEX album_photo_fk ON album_photos(photo_id);
CREATE TRIGGER album_member_captured AFTER INSERT ON album_photos BEGIN
  UPDATE album_photos SET captured = (SELECT CASE WHEN json_valid(p.metadata)
    THEN json_extract(p.metadata, '$.captured') END FROM photos p WHERE p.id = new.photo_id)
  WHERE album_id = new.album_id AND photo_id = new.photo_id;
END;
CREATE TRIGGER album_member_moved AFTER UPDATE OF album_id, photo_id ON album_photos BEGIN
  UPDATE album_photos SET captured = (SELECT CASE WHEN json_valid(p.metadata)
    THEN json_extract(p.metadata, '$.captured') END FROM photos p WHERE p.id = new.photo_id)
  WHERE album_id = new.album_id AND photo_id = new.photo_id;
END;
CREATE TRIGGER album_photo_captured AFTER UPDATE OF metadata ON photos
  WHEN (CASE WHEN json_valid(old.metadata) THEN json_extract(old.metadata, '$.captured') END) IS NOT
    (CASE WHEN json_valid(new.metadata) THEN json_extract(new.metadata, '$.captured') END) BEGIN
  UPDATE album_photos SET captured = (CASE WHEN json_valid(new.metadata)
    THEN json_extract(new.metadata, '$.captured') END) WHERE photo_id = new.id;
END;
)sql";

// Indexes that only speed up reads, kept outside the numbered versions: every writer's open
// adds them when missing, and a catalog without them stays fully valid for any reader.
constexpr const char* kReadIndexes = R"sql(
CREATE INDEX IF NOT EXISTS by_name ON photos(name COLLATE NOCASE, id);
CREATE INDEX IF NOT EXISTS by_distance ON photos(distance IS NULL, distance, id);
)sql";

// Version v sits at index v - 1. Raising kSchemaVersion needs a new entry here too, or the last
// element is a null pointer that still compiles.
constexpr const char* kVersions[kSchemaVersion] = {kVersion1, kVersion2, kVersion3, kVersion4, kVersion5};

}  // namespace

const char* schemaStatements(int version) {
  if (version < 1 || version > kSchemaVersion) throw common::Error("unknown schema version");
  return kVersions[version - 1];
}

// Brings the catalog from its stored version to kSchemaVersion one step at a time. From version 3
// it makes a copy named before-schema-4, then applies 4 and 5. If 5 fails, the catalog stays a
// complete version 4 and the next call resumes there, with a new copy named before-schema-5.
void Store::migrate(const Context& ctx, const std::string& dir) {
  int version = connection_->withDB(ctx, [](SQLite::Database& db) {
    // SQLite can't switch to WAL inside a transaction, hence withDB here. The file remembers its
    // journal mode, but synchronous belongs to the connection and has to be set on every open.
    db.exec("PRAGMA journal_mode = WAL");
    // Durable at every checkpoint; a power cut can lose only the last commits, never corrupt.
    db.exec("PRAGMA synchronous = NORMAL");
    return db.execAndGet("PRAGMA user_version").getInt();
  });
  if (version > kSchemaVersion) throw common::Error("this library requires a newer Ondalux build");
  // A new database reads as version 0 and has nothing worth copying; one already at kSchemaVersion
  // is not about to change.
  if (version < kSchemaVersion && version >= 1) {
    // The name gives the first version to be applied, and the time in milliseconds keeps a retry
    // from reusing an earlier copy's name.
    std::string target =
        dir + "/before-schema-" + std::to_string(version + 1) + "-" + std::to_string(connection_->now()) + ".sqlite3";
    Backup(ctx, target);
  }
  for (int v = version + 1; v <= kSchemaVersion; ++v) {
    // SQLite rolls back table changes and user_version along with the rest of a transaction, so
    // the stored number matches the tables even after a failure halfway.
    connection_->transaction(ctx, [&](SQLite::Database& tx) {
      tx.exec(schemaStatements(v));
      // Seeding runs on the tables as version 1 leaves them, so seed can't use a column that a
      // later version adds. It also comes before version 3's triggers, so the default categories
      // don't raise the rules counter.
      if (v == 1) seed(tx);  // every new catalog starts with the default categories
      tx.exec("PRAGMA user_version = " + std::to_string(v));
    });
  }
  // Runs on every call, after the loop because photos must exist. IF NOT EXISTS goes by name
  // alone: a changed definition under the same name never reaches a catalog that already has the
  // index.
  connection_->transaction(ctx, [](SQLite::Database& tx) { tx.exec(kReadIndexes); });
}

}  // namespace ondalux::catalog
