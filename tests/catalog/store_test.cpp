/*
 * Tests the life of a catalog on disk: creating it, upgrading an old one after a backup, refusing
 * a newer one, locking out a second writer, and copying it. Each test works in its own temporary
 * directory and opens a store there, often looking at the files from outside through a separate
 * connection, stat or a child process. Smaller tests cover the full-text index, the indexes behind
 * two sort orders, settings and the format of ids.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <fstream>

#include "catalog/store_db.h"
#include "common/util.h"
#include "test_util.h"

namespace ondalux::catalog {
namespace {

using common::Context;
using ondalux::testing::TempDir;
namespace fs = std::filesystem;

// Reads the schema number through its own read-only connection, so it also works while a store has
// the same file open.
int userVersion(const std::string& file) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  return db.execAndGet("PRAGMA user_version").getInt();
}

// Looks at the directory itself, not at its subfolders, and the directory must exist or the
// iterator throws.
std::vector<std::string> backupsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("before-schema-")) out.push_back(e.path().filename().string());
  return out;
}

TEST(StoreTest, NewDirectoryGetsCurrentSchemaPrivately) {
  TempDir tmp;
  std::string dir = tmp / "a/b/data";
  auto store = Store::Open(Context(), dir);
  EXPECT_EQ(userVersion(dir + "/library.sqlite3"), kSchemaVersion);
  EXPECT_TRUE(backupsIn(dir).empty());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds. Neither
  // group nor others may have any access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/library.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new catalog needs the single row with id 1 from the start. The embeddings counter must begin
  // at 0, while rules may already be higher.
  int reviewRows = store->withDB([](SQLite::Database& db) {
    return db.execAndGet("SELECT count(*) FROM review_version WHERE id = 1 AND rules >= 0 AND embeddings = 0").getInt();
  });
  EXPECT_EQ(reviewRows, 1);
  store->Close();
}

TEST(StoreTest, OldCatalogIsBackedUpThenUpgraded) {
  TempDir tmp;
  std::string file = tmp / "library.sqlite3";
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Builds a version 2 catalog by hand. The tags have to be inserted between the two schema
    // steps, because it is step 2 that gathers text tags into ocr_documents.
    db.exec(schemaStatements(1));
    db.exec(
        "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed)"
        " VALUES('00000000-0000-4000-8000-000000000001', '/p/a.jpg', '/p/a.jpg', 'a.jpg', 1, 1, 'd', 'ok', '', '{}', 1)");
    db.exec(
        "INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES"
        "('00000000-0000-4000-8000-000000000001', 'text', 'text', 1, 'hello', '[]'),"
        "('00000000-0000-4000-8000-000000000001', 'text', 'text', 1, '  ', '[]'),"
        "('00000000-0000-4000-8000-000000000001', 'text', 'text', 1, 'world', '[]')");
    db.exec(schemaStatements(2));
    // Open judges the age of a catalog by this number, and the schema statements run here by hand
    // are followed by setting it explicitly.
    db.exec("PRAGMA user_version = 2");
  }
  auto store = Store::Open(Context(), tmp.path());
  auto backups = backupsIn(tmp.path());
  ASSERT_EQ(backups.size(), 1u);
  // The 3 in the name is the first schema version still to be applied, one above the 2 the file
  // had. The copy itself still says 2, so it was made before the upgrade.
  EXPECT_TRUE(backups[0].starts_with("before-schema-3-")) << backups[0];
  EXPECT_EQ(userVersion(tmp / backups[0]), 2);
  EXPECT_EQ(userVersion(file), kSchemaVersion);
  std::string body =
      store->withDB([](SQLite::Database& db) { return db.execAndGet("SELECT body FROM ocr_documents").getString(); });
  // The three text tags become one body, joined by line breaks; the tag holding just spaces adds
  // no line.
  EXPECT_EQ(body, "hello\nworld");
  store->Close();
}

TEST(StoreTest, VersionTwoFillsOcrDocumentsFromTextTags) {
  TempDir tmp;
  auto store = Store::Open(Context(), tmp.path());
  // The full-text index follows its content table through the triggers.
  store->withDB([](SQLite::Database& db) {
    db.exec(
        "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed)"
        " VALUES('00000000-0000-4000-8000-000000000002', '/p/b.jpg', '/p/b.jpg', 'b.jpg', 1, 1, 'd', 'ok', '', '{}', 1)");
    db.exec("INSERT INTO ocr_documents(photo_id, body) VALUES('00000000-0000-4000-8000-000000000002', 'Café receipt')");
  });
  auto count = [&](const char* q) {
    return store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT count(*) FROM ocr_index WHERE ocr_index MATCH ?");
      st.bind(1, q);
      st.executeStep();
      return st.getColumn(0).getInt();
    });
  };
  // The stored text is 'Café receipt', so the index has to ignore both case and accents.
  EXPECT_EQ(count("cafe"), 1);
  store->withDB([](SQLite::Database& db) { db.exec("UPDATE ocr_documents SET body = 'parking ticket'"); });
  EXPECT_EQ(count("cafe"), 0);
  EXPECT_EQ(count("ticket"), 1);
  // Nothing deletes from ocr_documents directly: the photo's removal has to cascade there, and
  // from there reach the index.
  store->withDB([](SQLite::Database& db) { db.exec("DELETE FROM photos"); });
  EXPECT_EQ(count("ticket"), 0);
}

TEST(StoreTest, NewerCatalogIsRefusedAndLeftAlone) {
  TempDir tmp;
  std::string file = tmp / "library.sqlite3";
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE future (x)");
    // Must stay above kSchemaVersion. Once the schema itself reaches 6, this number has to go up
    // for the test to mean anything.
    db.exec("PRAGMA user_version = 6");
  }
  auto before = fs::file_size(file);
  try {
    Store::Open(Context(), tmp.path());
    FAIL() << "opened a newer catalog";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "this library requires a newer Ondalux build");
  }
  EXPECT_EQ(userVersion(file), 6);
  // Version, size and the absence of a backup together show that the refusal comes before anything
  // is written.
  EXPECT_EQ(fs::file_size(file), before);
  EXPECT_TRUE(backupsIn(tmp.path()).empty());
  // The lock was released on the failure path: a second try meets the same refusal, not the lock.
  try {
    Store::Open(Context(), tmp.path());
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "this library requires a newer Ondalux build");
  }
}

// Runs FN in a child process and returns its exit status.
template <class F>
int inChild(F fn) {
  pid_t pid = ::fork();
  // _exit ends the child without running destructors or exit handlers. Otherwise its copy of
  // TempDir could clean up the directory the parent is still using.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, for instance one killed by a signal; the
  // functions passed in do not return it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(StoreTest, SecondWriterProcessIsRefusedWhileReadersStillRead) {
  TempDir tmp;
  auto store = Store::Open(Context(), tmp.path());
  store->Set(Context(), "model", "first");
  // A failed EXPECT in the child would not reach the parent's results, so the outcome travels as
  // an exit code: 0 for the expected refusal, 1 if the open succeeded, 2 for a different error.
  int writer = inChild([&] {
    try {
      Store::Open(Context(), tmp.path());
      return 1;
    } catch (const common::Error& e) {
      return std::string(e.what()) == "another Ondalux process is using this catalog; quit it first" ? 0 : 2;
    }
  });
  EXPECT_EQ(writer, 0);
  store->Set(Context(), "model", "second");  // the first process keeps working
  // Codes 3 to 5 tell the failures apart: a stale value, a write that was accepted, and any other
  // exception, such as a refused connection.
  int reader = inChild([&] {
    try {
      auto ro = Store::connect(tmp.path(), true);
      if (ro->Get(Context(), "model") != "second") return 3;
      try {
        ro->Set(Context(), "model", "x");
        return 4;
      } catch (const common::Error&) {
        return 0;
      }
    } catch (...) {
      return 5;
    }
  });
  EXPECT_EQ(reader, 0);
}

TEST(StoreTest, NameAndDistanceOrdersAreServedByIndexes) {
  TempDir tmp;
  auto store = Store::Open(Context(), tmp.path());
  auto plan = [&](const std::string& keys, const std::string& order) {
    return store->withDB([&](SQLite::Database& db) {
      // The fourth column of EXPLAIN QUERY PLAN is the readable step, which names the index used.
      // The test looks for that name, so renaming an index in the schema means changing it here.
      SQLite::Statement st(db, "EXPLAIN QUERY PLAN SELECT p.id AS pid, " + keys + " FROM photos p ORDER BY " + order +
                                   " LIMIT 60 OFFSET 0");
      std::string out;
      while (st.executeStep()) out += st.getColumn(3).getString() + "\n";
      return out;
    });
  };
  // The same key forms the page query sorts by.
  std::string byName = plan("p.name AS k1, 0 AS k2", "k1 COLLATE NOCASE, k2, pid");
  // IS NULL gives 0 for a photo with a distance and 1 for one without, so photos without a
  // distance sort last.
  std::string byDistance = plan("p.distance IS NULL AS k1, p.distance AS k2", "k1, k2, pid");
  EXPECT_NE(byName.find("by_name"), std::string::npos) << byName;
  EXPECT_NE(byDistance.find("by_distance"), std::string::npos) << byDistance;
}

TEST(StoreTest, SettingsReadEmptyAndKeepTheLastValue) {
  TempDir tmp;
  auto store = Store::Open(Context(), tmp.path());
  EXPECT_EQ(store->Get(Context(), "tags"), "");
  store->Set(Context(), "tags", "one");
  store->Set(Context(), "tags", "two");
  EXPECT_EQ(store->Get(Context(), "tags"), "two");
  int rows =
      store->withDB([](SQLite::Database& db) { return db.execAndGet("SELECT count(*) FROM settings").getInt(); });
  // The second Set replaces the first row instead of adding one, and opening a catalog stores no
  // settings of its own.
  EXPECT_EQ(rows, 1);
}

TEST(StoreTest, CloseReleasesTheLockAndLaterCallsFailCleanly) {
  TempDir tmp;
  auto store = Store::Open(Context(), tmp.path());
  store->Close();
  EXPECT_THROW(store->Get(Context(), "model"), common::Error);
  // The first store object is still alive here, so it is Close that gives up the lock, not the
  // destructor.
  auto again = Store::Open(Context(), tmp.path());
  EXPECT_EQ(again->Get(Context(), "model"), "");
}

TEST(StoreTest, PathWithUriCharactersOpensThatFile) {
  TempDir tmp;
  // In an SQLite URI, ? starts the parameters, # starts a fragment and %41 means the letter A.
  // Left unescaped, this name would lead to a different file.
  std::string dir = tmp / "odd #1 ?x=%41";
  auto store = Store::Open(Context(), dir);
  store->Set(Context(), "model", "here");
  store->Close();
  EXPECT_TRUE(fs::exists(dir + "/library.sqlite3"));
  auto ro = Store::connect(dir, true);
  EXPECT_EQ(ro->Get(Context(), "model"), "here");
  EXPECT_THROW(ro->Set(Context(), "model", "x"), common::Error);
}

TEST(StoreTest, BackupNeverOverwritesAndRemovesAFailedCopy) {
  TempDir tmp;
  auto store = Store::Open(Context(), tmp / "data");
  store->Set(Context(), "model", "kept");
  std::string existing = tmp / "existing.sqlite3";
  { std::ofstream(existing) << "precious"; }
  EXPECT_THROW(store->Backup(Context(), existing), common::Error);
  std::ifstream in(existing);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "precious");

  std::string target = tmp / "copy.sqlite3";
  store->Backup(Context(), target);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // connectFile takes the path of the file itself, where connect takes the directory that holds
  // library.sqlite3.
  auto copy = Store::connectFile(target, true);
  EXPECT_EQ(copy->Get(Context(), "model"), "kept");

  // Backup does not create the folder for its target; a missing one is an error.
  EXPECT_THROW(store->Backup(Context(), tmp / "missing-folder/copy.sqlite3"), common::Error);
}

TEST(IDTest, ValidIDAcceptsOnlyCanonicalLowercase) {
  // The all-zero id is valid, so the check concerns the form and not the version digit. The others
  // break one rule each: upper case, braces, a prefix, no hyphens, one digit short, a letter that
  // is not hexadecimal, a misplaced hyphen, and empty text.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", true},           {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},          {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false}, {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},           {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469fa-165-70867728950e", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::ValidID(c.text), c.valid) << c.text;
  for (int i = 0; i < 50; ++i) {
    std::string id = common::newID();
    EXPECT_TRUE(common::ValidID(id)) << id;
    // Index 14 follows 8 digits, a hyphen, 4 digits and another hyphen; it is the version digit of
    // a UUID, 4 for random ones.
    EXPECT_EQ(id[14], '4');
  }
}

}  // namespace
}  // namespace ondalux::catalog
