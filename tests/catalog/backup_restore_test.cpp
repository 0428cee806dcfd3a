/*
 * Tests RestoreBackup, which puts a backup in the place of a closed catalog and returns the path
 * of a snapshot of the old one. Each test starts with a live catalog of one photo in data and
 * prepares its backups in other, so a photo count can tell which database a file holds. Refusals
 * are judged by their message and by an unchanged listing of the catalog folder. The last two
 * tests cover interrupted restores, first with hand-made leftovers and then with child processes
 * killed after growing delays.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "catalog/store_db.h"
#include "catalog/transfer.h"
#include "common/util.h"
#include "test_util.h"

namespace ondalux::catalog {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Sorted because a directory is listed in no fixed order, and the tests compare whole listings
// with ==.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int64_t photoCount(const std::string& file) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT count(*) FROM photos").getInt64();
}

// The path is built from the name alone, so give each row of a catalog its own name.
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
    // Closed again, because a restore is refused while a store has the catalog open.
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
  EXPECT_EQ(photoCount(snapshot), 1);
  EXPECT_EQ(photoCount(data / kCatalogFile), 2);
  // No staging copy is left behind.
  for (const auto& name : filesIn(data.path())) EXPECT_FALSE(name.starts_with(".restore-")) << name;
}

TEST_F(RestoreBackupTest, OlderSchemaIsRestoredAndUpgradedOnTheNextOpen) {
  // Builds a version 2 catalog by hand from the first two schema steps and records that number in
  // user_version. The inner block closes the file before the restore reads it.
  std::string backup = other / "old.sqlite3";
  {
    SQLite::Database db(backup, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(schemaStatements(1));
    db.exec(schemaStatements(2));
    db.exec("PRAGMA user_version = 2");
    addPhotoRow(db, "old.jpg");
  }
  RestoreBackup(ctx, data.path(), backup);
  auto store = Store::Open(ctx, data.path());
  EXPECT_EQ(store->withDB([](SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }),
            kSchemaVersion);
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
    db.exec("PRAGMA user_version = 6");
  }
  // Version 3 passes the schema check, so this file gets as far as the missing photos table; the
  // newer one is stopped by its version 6.
  std::string foreign = other / "foreign.sqlite3";
  {
    SQLite::Database db(foreign, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t(x)");
    db.exec("PRAGMA user_version = 3");
  }
  // A real backup cut short: its header still names the pages that are gone.
  std::string truncated = other / "truncated.sqlite3";
  {
    // Each name is stored three times, in path, path_key and name, so 300 rows take over 180,000
    // bytes and cutting the file in half loses many pages.
    auto source = Store::Open(ctx, other.path());
    source->withDB([](SQLite::Database& db) {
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
  // The listing compares names only; the photo count after the loop shows that the catalog still
  // has its old content.
  auto before = filesIn(data.path());
  for (const auto& c : cases) {
    std::string message = restoreError(c.backup);
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end())
        << c.backup << ": " << message;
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
  // Taken after the open, so files that belong to a running store appear in both listings.
  auto before = filesIn(data.path());
  EXPECT_EQ(restoreError(other / "backup.sqlite3"), "another Ondalux process is using this catalog; quit it first");
  EXPECT_EQ(filesIn(data.path()), before);
  running->Close();
}

TEST_F(RestoreBackupTest, LeftoversOfAnInterruptedRestoreGoAtTheNextOpenOrRestore) {
  auto source = Store::Open(ctx, other.path());
  source->Backup(ctx, other / "backup.sqlite3");
  source->Close();
  const std::string id = common::newID();
  // The last two entries go together: a snapshot with a journal beside it was never completed and
  // has to go, although it has a final name.
  const std::vector<std::string> leftovers = {
      ".restore-" + id + ".sqlite3",
      ".restore-" + id + ".sqlite3-journal",
      ".restore-" + id + ".before.sqlite3",
      "before-restore-1700000000000.sqlite3",
      "before-restore-1700000000000.sqlite3-journal",
  };
  // The first has no journal beside it, so it counts as complete. The second ends like a journal
  // but has a word where a snapshot has its number, so it isn't taken for a leftover.
  const std::vector<std::string> kept = {"before-restore-1600000000000.sqlite3",
                                         "before-restore-notes.sqlite3-journal"};
  struct Case {
    const char* name;
    std::function<void()> next;
  } cases[] = {
      {"the next open", [&] { Store::Open(ctx, data.path())->Close(); }},
      {"the next restore", [&] { RestoreBackup(ctx, data.path(), other / "backup.sqlite3"); }},
  };
  // The files are written anew for each case, as the case before removed the leftovers. Names are
  // checked singly because the second case adds a snapshot of its own to the folder.
  for (const auto& c : cases) {
    for (const auto& name : leftovers) std::ofstream(data / name) << "partial";
    for (const auto& name : kept) std::ofstream(data / name) << "complete";
    c.next();
    auto now = filesIn(data.path());
    for (const auto& name : leftovers) EXPECT_EQ(std::count(now.begin(), now.end(), name), 0) << c.name << ": " << name;
    for (const auto& name : kept) EXPECT_EQ(std::count(now.begin(), now.end(), name), 1) << c.name << ": " << name;
  }
}

// A restore killed at many points: a snapshot under its final name is always complete, and what
// the restore was writing is gone once the catalog is opened again.
TEST_F(RestoreBackupTest, AKilledRestoreNeverLeavesAPartialSnapshotUnderItsName) {
  {
    // Large enough that copying it takes a while.
    auto store = Store::Open(ctx, data.path());
    // One transaction, so SQLite commits once instead of 40,000 times. Each name is over 600 bytes
    // and stored three times, which makes over 72 MB.
    store->withDB([](SQLite::Database& db) {
      db.exec("BEGIN");
      for (int i = 0; i < 40000; ++i) addPhotoRow(db, std::string(600, 'x') + std::to_string(i));
      db.exec("COMMIT");
    });
    // The backup has the same 40,001 rows as the catalog, so the count at the end of each round
    // holds whether the kill came before or after the replacement.
    store->Backup(ctx, other / "backup.sqlite3");
    store->Close();
  }
  int killed = 0;
  // Runs 19 rounds with delays of 2, 24, 46 and so on up to 398 ms, so that the kills can fall in
  // different stages of the restore.
  for (int delayMs = 2; delayMs <= 400; delayMs += 22) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        Context child;
        RestoreBackup(child, data.path(), other / "backup.sqlite3");
      } catch (...) {
      }
      ::_exit(0);
    }
    // The child may already have finished by then. Its pid stays reserved until waitpid, so the
    // kill can't reach another process.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    killed += WIFSIGNALED(status);
    // This check has to come before the open below, which removes unfinished snapshots and would
    // hide one left under a final name.
    for (const auto& name : filesIn(data.path())) {
      if (!name.starts_with("before-restore-") || !name.ends_with(".sqlite3")) continue;
      EXPECT_FALSE(fs::exists(data / (name + "-journal"))) << delayMs << " ms: " << name;
      SQLite::Database db(data / name, SQLite::OPEN_READONLY);
      EXPECT_EQ(db.execAndGet("PRAGMA quick_check").getString(), "ok") << delayMs << " ms: " << name;
      fs::remove(data / name);
    }
    Store::Open(ctx, data.path())->Close();
    for (const auto& name : filesIn(data.path())) {
      EXPECT_FALSE(name.starts_with(".restore-")) << delayMs << " ms: " << name;
      EXPECT_FALSE(name.ends_with("-journal")) << delayMs << " ms: " << name;
    }
    EXPECT_EQ(photoCount(data / kCatalogFile), 40001);
  }
  // If every child had finished first, the rounds would have tested no interruption.
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace ondalux::catalog
