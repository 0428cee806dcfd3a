/*
 * Exercises RestoreBackup, which replaces the catalog in a data directory with a backup file and
 * returns the path of a snapshot of the old one. The fixture puts one photo in the live catalog,
 * and tests build their backups in a second directory, so photo counts show which catalog is in
 * place. Refusals are checked twice over: by the message, and by comparing the directory listing
 * before and after. Stores on the live directory are closed before a restore, except where the
 * test is about an open one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/sql.h"
#include "catalog/transfer.h"
#include "common/util.h"
#include "test_util.h"

namespace ondalux::catalog {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make two listings
  // comparable.
  std::sort(out.begin(), out.end());
  return out;
}

int64_t photoCount(const std::string& file) {
  // Read-only opening fails on a missing file instead of creating an empty one.
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT count(*) FROM photos").getInt64();
}

// Also used on a database built with schema version 2, so the insert must keep to columns that
// exist there. The name goes into path and path_key as well.
void addPhotoRow(SQLite::Database& db, const std::string& name) {
  statement(db,
            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed)"
            " VALUES(?, ?, ?, ?, 1, 1, 'd', 'ready', '', '{}', 1)",
            common::newID(), "/p/" + name, "/p/" + name, name)
      .exec();
}

class RestoreBackupTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The live catalog holds one photo; backups are made elsewhere.
    auto store = Store::Open(ctx, data.path());
    store->withDB([](SQLite::Database& db) { addPhotoRow(db, "live.jpg"); });
    // Closed because a restore is refused while another store has the catalog open.
    store->Close();
  }

  std::string restoreError(const std::string& backup) {
    try {
      RestoreBackup(ctx, data.path(), backup);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  Context ctx;
  TempDir data;
  TempDir other;
};

TEST_F(RestoreBackupTest, ReplacesTheCatalogAndKeepsASnapshotOfTheOldOne) {
  auto source = Store::Open(ctx, other.path());
  source->withDB([](SQLite::Database& db) {
    addPhotoRow(db, "a.jpg");
    addPhotoRow(db, "b.jpg");
  });
  source->Backup(ctx, other / "backup.sqlite3");
  source->Close();

  std::string snapshot = RestoreBackup(ctx, data.path(), other / "backup.sqlite3");
  EXPECT_EQ(fs::path(snapshot).parent_path(), fs::path(data.path()));
  EXPECT_TRUE(fs::path(snapshot).filename().string().starts_with("before-restore-")) << snapshot;
  // One photo is the old live.jpg in the snapshot; the two in the catalog are a.jpg and b.jpg from
  // the backup.
  EXPECT_EQ(photoCount(snapshot), 1);
  EXPECT_EQ(photoCount(data / kCatalogFile), 2);
  // No staging copy is left behind.
  for (const auto& name : filesIn(data.path())) EXPECT_FALSE(name.starts_with(".restore-")) << name;
}

TEST_F(RestoreBackupTest, OlderSchemaIsRestoredAndUpgradedOnTheNextOpen) {
  std::string backup = other / "old.sqlite3";
  {
    SQLite::Database db(backup, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Running the statements of versions 1 and 2 and then setting user_version to 2 gives a
    // database as it stood at that schema. Opening the store after the restore brings it up to
    // kSchemaVersion.
    db.exec(schemaStatements(1));
    db.exec(schemaStatements(2));
    db.exec("PRAGMA user_version = 2");
    addPhotoRow(db, "old.jpg");
  }
  RestoreBackup(ctx, data.path(), backup);
  auto store = Store::Open(ctx, data.path());
  EXPECT_EQ(store->withDB([](SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }),
            kSchemaVersion);
  // The single photo is old.jpg; live.jpg went out with the replaced catalog.
  EXPECT_EQ(store->Stats(ctx).Total, 1);
  store->Close();
}

TEST_F(RestoreBackupTest, RefusedBackupsLeaveTheCatalogAndCreateNoFile) {
  std::string garbage = other / "garbage.sqlite3";
  std::ofstream(garbage) << "this is not a database at all, only text that is long enough to be read";
  std::string newer = other / "newer.sqlite3";
  {
    SQLite::Database db(newer, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t(x)");
    db.exec("PRAGMA user_version = 5");
  }
  std::string foreign = other / "foreign.sqlite3";
  {
    SQLite::Database db(foreign, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t(x)");
    // Version 3 gets past the schema check, so this file is refused later, when the photos table
    // turns out to be absent.
    db.exec("PRAGMA user_version = 3");
  }
  // A real backup cut short: its header still names the pages that are gone.
  std::string truncated = other / "truncated.sqlite3";
  {
    auto source = Store::Open(ctx, other.path());
    source->withDB([](SQLite::Database& db) {
      // Each name of over 200 characters is stored three times in its row, so 300 rows take more
      // than 180,000 bytes. Cutting the file in half therefore removes many pages.
      for (int i = 0; i < 300; ++i) addPhotoRow(db, std::string(200, 'x') + std::to_string(i));
    });
    source->Backup(ctx, other / "full.sqlite3");
    source->Close();
    fs::copy_file(other / "full.sqlite3", truncated);
    fs::resize_file(truncated, fs::file_size(truncated) / 2);
  }
  fs::create_directory(other / "folder");

  struct Case {
    std::string backup;
    // The truncated file may be caught by either of two checks, so both messages are accepted for
    // it.
    std::vector<std::string> messages;  // any of them
  };
  const Case cases[] = {
      {data / kCatalogFile, {"choose a separate SQLite backup"}},
      {other / "folder", {"choose a separate SQLite backup"}},
      {newer, {"snapshot schema is not supported by this Ondalux version"}},
      {garbage, {"snapshot schema is not supported by this Ondalux version"}},
      {truncated,
       {"snapshot failed SQLite integrity check", "snapshot schema is not supported by this Ondalux version"}},
      {foreign, {"snapshot is not an Ondalux catalog: no such table: photos"}},
  };
  auto before = filesIn(data.path());
  for (const auto& c : cases) {
    std::string message = restoreError(c.backup);
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end())
        << c.backup << ": " << message;
    // Compared inside the loop so that a stray file is reported against the backup that caused it.
    EXPECT_EQ(filesIn(data.path()), before) << c.backup;
  }
  EXPECT_EQ(photoCount(data / kCatalogFile), 1);
  EXPECT_NE(restoreError(other / "missing.sqlite3"), "");
}

TEST_F(RestoreBackupTest, RefusedWhileTheCatalogIsOpenForWriting) {
  auto source = Store::Open(ctx, other.path());
  source->Backup(ctx, other / "backup.sqlite3");
  source->Close();
  auto running = Store::Open(ctx, data.path());
  // Listed after the store is opened, so files that exist because it is open are part of the
  // baseline.
  auto before = filesIn(data.path());
  EXPECT_EQ(restoreError(other / "backup.sqlite3"), "another Ondalux process is using this catalog; quit it first");
  EXPECT_EQ(filesIn(data.path()), before);
  running->Close();
}

}  // namespace
}  // namespace ondalux::catalog
