/*
 * Checks how the store keeps sources, photos and the links between them. Sources enter through
 * AddRoot or AddRoots, and SavePhoto writes a photo with its link to one source. Touch and
 * TouchMany then stamp links with the label of a scan, and FinishRoot marks the links of that
 * source which lack the label as missing. The remaining tests cover what happens to rows when a
 * source is forgotten or moved, a photo is rewritten or replaced, or the library is cleared. Where
 * the store's own calls do not show enough, rows are read or changed with plain SQL.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <fstream>

#include "catalog/store_db.h"
#include "common/util.h"
#include "test_util.h"

namespace ondalux::catalog {
namespace {

using common::Context;
using ondalux::testing::TempDir;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is written out and closed before the function returns.
void writeFile(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

// Reads the first column of the first row, so it also serves to fetch a single rowid.
int64_t count(Store& s, const std::string& sql) {
  return s.withDB([&](SQLite::Database& db) { return db.execAndGet(sql).getInt64(); });
}

// Hands back the message so that a test can compare it with a constant such as kEntryGone. Any
// exception that is not a common::Error passes through and fails the test.
std::string expectError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Error& e) {
    return e.what();
  }
  return "(no error)";
}

class PhotosTest : public ::testing::Test {
protected:
  void SetUp() override { store = Store::Open(Context(), tmp / "data"); }

  // Stores the folder or file at PATH as a source, the way it is added: by its resolved path.
  Root source(const std::string& path, bool individual = false) {
    Root r;
    r.ID = common::newID();
    // The path must exist, since canonical throws otherwise. It also resolves symbolic links, so
    // two names of one folder end up as one path.
    r.Path = fs::canonical(path).string();
    r.Individual = individual;
    // The result may be an earlier source with another id, so callers have to use what is returned
    // and not r.
    return store->AddRoot(ctx, r);
  }

  // May be called again with the same name: the folder is left alone and the source already stored
  // for it comes back.
  Root folder(const std::string& name) {
    fs::create_directories(tmp / name);
    return source(tmp / name);
  }

  // Builds a record only. Nothing is stored and no file is made or read, so PATH need not exist.
  // Each call gives a new id, even for the same path.
  Photo photo(const std::string& path) {
    Photo p;
    p.ID = common::newID();
    p.Path = path;
    p.Name = fs::path(path).filename().string();
    p.Size = 10;
    p.Modified = 1000;
    p.Digest = std::string(64, 'a');
    p.Status = photo_status::Ready;
    p.Metadata = {{"width", 4}, {"height", 3}};
    return p;
  }

  std::string category(const std::string& name) {
    std::string id = common::newID();
    store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "INSERT INTO categories(id, name, name_key, query, position, clip, siglip) "
                           "VALUES(?, ?, ?, '', 0, 1, 1)");
      st.bind(1, id);
      st.bind(2, name);
      // The id in the key keeps it different from the keys of other categories, even when a name
      // is used twice.
      st.bind(3, name + "-" + id);
      st.exec();
    });
    return id;
  }

  // Adds one row to each of five tables that hold results worked out from a photo. The photo must
  // be stored first. Its thumbnail is not among them, as SavePhoto writes that.
  void addDerived(const std::string& photoID) {
    store->withDB([&](SQLite::Database& db) {
      // ?1 gives the parameter the same number in each statement, so one bind call fits them all.
      for (const char* sql :
           {"INSERT INTO embeddings(photo_id, space, data) VALUES(?1, 's', x'00')",
            "INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES(?1, 'scene', 'dog', 1, '', '')",
            "INSERT INTO tagged(photo_id, source, revision) VALUES(?1, 'scene', '1')",
            "INSERT INTO ocr_documents(photo_id, body) VALUES(?1, 'words')",
            "INSERT INTO analysis_failures(photo_id, space, problem) VALUES(?1, 's', 'bad')"}) {
        SQLite::Statement st(db, sql);
        st.bind(1, photoID);
        st.exec();
      }
    });
  }

  // Also counts thumbs, so a photo saved with a thumbnail and passed through addDerived has six
  // rows. Zero means nothing derived is left.
  int64_t derivedRows(const std::string& photoID) {
    int64_t n = 0;
    for (const char* t : {"thumbs", "embeddings", "tags", "tagged", "ocr_documents", "analysis_failures"})
      n += count(*store, std::string("SELECT count(*) FROM ") + t + " WHERE photo_id = '" + photoID + "'");
    return n;
  }

  // Members are destroyed in reverse order, so the store is let go before its folder.
  TempDir tmp;
  Context ctx;
  std::shared_ptr<Store> store;
};

TEST_F(PhotosTest, SameFolderTwiceKeepsFirstSource) {
  Root first = folder("pics");
  fs::create_directory_symlink(tmp / "pics", tmp / "alias");
  // The alias resolves to the path already stored, so the new id is dropped and the first source
  // is returned.
  Root again = source(tmp / "alias");
  EXPECT_EQ(again.ID, first.ID);
  auto roots = store->Roots(ctx);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].ID, first.ID);
  EXPECT_EQ(roots[0].Path, fs::canonical(tmp / "pics").string());
}

TEST_F(PhotosTest, AddRootsStoresAllOrNothingAndLeavesNewExportedFilesOut) {
  Root known = folder("known");
  // Marks /out as an export target, which also covers the paths below it.
  store->withDB([](SQLite::Database& db) { db.exec("INSERT INTO exports(path) VALUES('/out')"); });
  // Makes a source without storing it or looking at the disk, so these paths need not exist.
  auto fresh = [](const std::string& path, bool individual) {
    Root r;
    r.ID = common::newID();
    r.Path = path;
    r.Individual = individual;
    return r;
  };
  Root again = fresh(known.Path, false), pics = fresh("/pics", false), exportedFile = fresh("/out/a.jpg", true),
       exportedFolder = fresh("/out/sub", false);
  StoredRoots stored = store->AddRoots(ctx, {again, pics, exportedFile, exportedFolder});
  // The result has one entry for each source passed in, in the same order. The known path comes
  // back under its old id, which is why again.ID is not expected.
  ASSERT_EQ(stored.Roots.size(), 4u);
  EXPECT_EQ(stored.Roots[0].ID, known.ID);
  EXPECT_EQ(stored.Roots[1].ID, pics.ID);
  EXPECT_EQ(stored.Roots[2].ID, exportedFile.ID);
  // The exported file counts as added although no row is written for it. Only a single file below
  // an export path is kept out; the folder /out/sub is stored like any other.
  EXPECT_EQ(stored.Added, (std::set<std::string>{pics.ID, exportedFile.ID, exportedFolder.ID}));
  // The three rows are known, /pics and /out/sub.
  EXPECT_EQ(count(*store, "SELECT count(*) FROM roots"), 3);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM roots WHERE path = '/out/a.jpg'"), 0);

  // A source that cannot be stored (its id is taken) keeps the others of the call out too.
  Root clash = fresh("/elsewhere", false);
  clash.ID = pics.ID;
  // "/new" comes first in the list and has no conflict of its own. The count staying at 3 shows
  // that it was undone together with the clash.
  EXPECT_THROW(store->AddRoots(ctx, {fresh("/new", false), clash}), common::Error);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM roots"), 3);
}

TEST_F(PhotosTest, RootsOrderAndAvailability) {
  // b is stored before a but expected after it, so the list does not follow the order of adding.
  Root b = folder("b");
  Root a = folder("a");
  writeFile(tmp / "one.jpg");
  Root single = source(tmp / "one.jpg", true);
  // The folder is replaced by a file and the single file by a folder.
  fs::remove(tmp / "b");
  writeFile(tmp / "b");
  fs::remove(tmp / "one.jpg");
  fs::create_directory(tmp / "one.jpg");
  // Each path still exists but is now of the wrong kind, so a mere check for existence would
  // report all three as available.
  auto roots = store->Roots(ctx);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].ID, a.ID);
  EXPECT_TRUE(roots[0].Available);
  EXPECT_EQ(roots[1].ID, b.ID);
  EXPECT_FALSE(roots[1].Available);
  EXPECT_EQ(roots[2].ID, single.ID);
  EXPECT_FALSE(roots[2].Available);
}

TEST_F(PhotosTest, ForgetRootKeepsPhotosOtherSourcesStillLink) {
  Root a = folder("a");
  Root b = folder("b");
  Photo shared = photo("/x/shared.jpg");
  Photo onlyA = photo("/x/only-a.jpg");
  store->SavePhoto(ctx, shared, a.ID, "shared.jpg", "scan", "thumb");
  // Adds a second link to a photo that is already stored, so shared belongs to both sources and
  // onlyA to one.
  store->Touch(ctx, b.ID, shared.ID, "shared.jpg", "scan");
  store->SavePhoto(ctx, onlyA, a.ID, "only-a.jpg", "scan", "thumb");
  addDerived(onlyA.ID);

  // A photo goes only when its last link goes. onlyA loses its single link here and its derived
  // rows leave with it, while shared is still held by b.
  store->ForgetRoot(ctx, a.ID);
  EXPECT_NO_THROW(store->GetPhoto(ctx, shared.ID));
  EXPECT_THROW(store->GetPhoto(ctx, onlyA.ID), common::NoRows);
  EXPECT_EQ(derivedRows(onlyA.ID), 0);

  // This was the last link of shared, so now its record and thumbnail go too.
  store->ForgetRoot(ctx, b.ID);
  EXPECT_THROW(store->GetPhoto(ctx, shared.ID), common::NoRows);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM thumbs"), 0);
  // The source no longer exists, and forgetting it again is an error, not a silent success.
  EXPECT_EQ(expectError([&] { store->ForgetRoot(ctx, b.ID); }), kEntryGone);
}

TEST_F(PhotosTest, RewriteClearsAutomaticCategoryKeepsManualAndDropsDerivedRows) {
  struct Case {
    bool manual;
    bool keeps;
  };
  for (Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.manual ? "manual" : "automatic");
    // Both rounds get the same source, as folder returns the stored one the second time. The
    // photos differ in path and id.
    Root r = folder("r");
    Photo p = photo(tmp / (c.manual ? "m.jpg" : "a.jpg"));
    store->SavePhoto(ctx, p, r.ID, p.Name, "scan1", "old-thumb");
    std::string cat = category(c.manual ? "Manual" : "Auto");
    // Sets the category, distance and space directly, so no categorize run is needed to get a
    // photo into this state.
    store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(
          db, "UPDATE photos SET category_id = ?, manual = ?, distance = 0.5, assigned_space = 's' WHERE id = ?");
      st.bind(1, cat);
      st.bind(2, c.manual ? 1 : 0);
      st.bind(3, p.ID);
      st.exec();
    });
    addDerived(p.ID);
    Photo before = store->GetPhoto(ctx, p.ID);
    EXPECT_EQ(before.CategoryName, c.manual ? "Manual" : "Auto");
    ASSERT_TRUE(before.Distance.has_value());

    p.Size = 99;
    p.Path = "/elsewhere/ignored.jpg";  // path and name of an existing record stay
    // The id is already known, so this rewrites the record. The empty thumbnail means none is
    // stored, and the old one must not survive either, since it shows the earlier content.
    store->SavePhoto(ctx, p, r.ID, p.Name, "scan2", "");
    Photo after = store->GetPhoto(ctx, p.ID);
    EXPECT_EQ(after.Size, 99);
    EXPECT_EQ(after.Path, before.Path);
    // Only a category chosen by hand outlives a rewrite.
    EXPECT_EQ(after.Category, c.keeps ? cat : "");
    EXPECT_EQ(after.Manual, c.manual);
    // The distance and space were measured on the old content, so they are cleared in both cases,
    // even where the manual category stays.
    EXPECT_FALSE(after.Distance.has_value());
    EXPECT_EQ(after.Space, "");
    EXPECT_EQ(derivedRows(p.ID), 0);
    EXPECT_THROW(store->Thumbnail(ctx, p.ID), common::NoRows);
  }
}

TEST_F(PhotosTest, PresenceFollowsCompleteScans) {
  Root r = folder("r");
  Photo kept = photo("/x/kept.jpg");
  Photo gone = photo("/x/gone.jpg");
  store->SavePhoto(ctx, kept, r.ID, "kept.jpg", "scan1", "t");
  store->SavePhoto(ctx, gone, r.ID, "gone.jpg", "scan1", "t");
  // Both links carry the label scan1, so nothing is marked missing.
  store->FinishRoot(ctx, r.ID, "scan1");
  EXPECT_TRUE(store->GetPhoto(ctx, gone.ID).Present);

  store->Touch(ctx, r.ID, kept.ID, "kept.jpg", "scan2");
  // Only kept was touched with scan2. The link of gone still says scan1, which makes the photo
  // missing.
  store->FinishRoot(ctx, r.ID, "scan2");
  EXPECT_TRUE(store->GetPhoto(ctx, kept.ID).Present);
  Photo missing = store->GetPhoto(ctx, gone.ID);
  EXPECT_FALSE(missing.Present);
  // Missing is a mark, not a removal: the record can still be found by its path.
  EXPECT_EQ(store->ByPath(ctx, "/x/gone.jpg").ID, gone.ID);
}

// The link row of PHOTOID in source ROOTID as "relative|seen|present", or "" when there is none.
std::string linkOf(Store& s, const std::string& rootID, const std::string& photoID) {
  return s.withDB([&](SQLite::Database& db) {
    SQLite::Statement st(db,
                         "SELECT relative || '|' || seen || '|' || present FROM root_photos "
                         "WHERE root_id = ? AND photo_id = ?");
    st.bind(1, rootID);
    st.bind(2, photoID);
    return st.executeStep() ? st.getColumn(0).getString() : std::string();
  });
}

TEST_F(PhotosTest, PhotoStampsCarryEachLinkRowOfTheSourceInRowOrder) {
  Root r = folder("r");
  Root other = folder("other");
  Photo a = photo("/x/a.jpg");
  Photo b = photo("/x/sub/b.jpg");
  Photo elsewhere = photo("/y/c.jpg");
  // b gets a status and size of its own, so values read from the wrong row or column would show up
  // below.
  b.Status = photo_status::Unreadable;
  b.Size = 7;
  store->SavePhoto(ctx, a, r.ID, "a.jpg", "scan1", "t");
  store->SavePhoto(ctx, b, r.ID, "sub/b.jpg", "scan1", "t");
  store->SavePhoto(ctx, elsewhere, other.ID, "c.jpg", "scan1", "t");
  store->Touch(ctx, r.ID, a.ID, "a.jpg", "scan2");
  store->FinishRoot(ctx, r.ID, "scan2");  // b is missing now

  std::vector<LinkStamp> stamps = store->PhotoStamps(ctx, r.ID);
  // The photo of the other source is not in the list, but the missing one is.
  ASSERT_EQ(stamps.size(), 2u);
  // Link is the rowid of the link row, and the stamps come in rising order of it.
  EXPECT_LT(stamps[0].Link, stamps[1].Link);
  struct Want {
    const Photo* photo;
    std::string relative;
    bool present;
  };
  for (const Want& w : {Want{&a, "a.jpg", true}, Want{&b, "sub/b.jpg", false}}) {
    SCOPED_TRACE(w.relative);
    auto it = std::find_if(stamps.begin(), stamps.end(), [&](const LinkStamp& s) { return s.ID == w.photo->ID; });
    ASSERT_NE(it, stamps.end());
    EXPECT_EQ(it->Path, w.photo->Path);
    EXPECT_EQ(it->Size, w.photo->Size);
    EXPECT_EQ(it->Modified, w.photo->Modified);
    EXPECT_EQ(it->Status, w.photo->Status);
    EXPECT_EQ(it->Relative, w.relative);
    EXPECT_EQ(it->Present, w.present);
    // The rowid has to be exact because TouchMany later takes it as proof of which row was loaded.
    EXPECT_EQ(it->Link, count(*store, "SELECT rowid FROM root_photos WHERE root_id = '" + r.ID + "' AND photo_id = '" +
                                          w.photo->ID + "'"));
  }
}

TEST_F(PhotosTest, TouchManyMixesLoadedChangedAndNewLinks) {
  Root r = folder("r");
  Root other = folder("other");
  // Each photo plays one part: same1 and same2 are unchanged, moved has a new relative path, back
  // was missing, fresh is linked only to the other source, and unseen is not found again.
  Photo same1 = photo("/x/same1.jpg"), same2 = photo("/x/same2.jpg"), moved = photo("/x/m.jpg"),
        back = photo("/x/back.jpg"), fresh = photo("/x/fresh.jpg"), unseen = photo("/x/unseen.jpg");
  store->SavePhoto(ctx, same1, r.ID, "same1.jpg", "scan1", "t");
  store->SavePhoto(ctx, same2, r.ID, "same2.jpg", "scan1", "t");
  store->SavePhoto(ctx, moved, r.ID, "old/m.jpg", "scan1", "t");
  store->SavePhoto(ctx, back, r.ID, "back.jpg", "scan1", "t");
  store->SavePhoto(ctx, unseen, r.ID, "unseen.jpg", "scan1", "t");
  store->SavePhoto(ctx, fresh, other.ID, "fresh.jpg", "other-scan", "t");
  store->Touch(ctx, other.ID, same1.ID, "same1.jpg", "other-scan");
  store->withDB(
      [&](SQLite::Database& db) { db.exec("UPDATE root_photos SET present = 0 WHERE photo_id = '" + back.ID + "'"); });

  std::map<std::string, int64_t> links;
  // Loads the link ids before the scan results are written, so the unchanged entries below can
  // name their row.
  for (const auto& s : store->PhotoStamps(ctx, r.ID)) links[s.ID] = s.Link;
  // A link of 0 means that no matching row was loaded, so the row has to be changed or created by
  // source and photo. The loaded and unloaded entries alternate on purpose, so both ways of
  // writing are needed within one batch.
  std::vector<FoundLink> entries = {{same1.ID, "same1.jpg", links[same1.ID]},
                                    {moved.ID, "new/m.jpg", 0},
                                    {same2.ID, "same2.jpg", links[same2.ID]},
                                    {back.ID, "back.jpg", 0},
                                    {fresh.ID, "fresh.jpg", 0}};
  store->TouchMany(ctx, r.ID, entries, "scan2");
  for (const auto& e : entries) EXPECT_EQ(linkOf(*store, r.ID, e.PhotoID), e.Relative + "|scan2|1") << e.Relative;
  // TouchMany leaves photos that are not in the batch alone. They stay present until FinishRoot
  // compares the labels.
  EXPECT_EQ(linkOf(*store, r.ID, unseen.ID), "unseen.jpg|scan1|1");
  // same1 is linked to both sources, and only the link of r may take the new label.
  EXPECT_EQ(linkOf(*store, other.ID, same1.ID), "same1.jpg|other-scan|1");
  EXPECT_EQ(linkOf(*store, other.ID, fresh.ID), "fresh.jpg|other-scan|1");

  store->FinishRoot(ctx, r.ID, "scan2");
  // FinishRoot changes the present mark only. The label still tells which scan saw the photo last.
  EXPECT_EQ(linkOf(*store, r.ID, unseen.ID), "unseen.jpg|scan1|0");
  EXPECT_EQ(linkOf(*store, r.ID, same1.ID), "same1.jpg|scan2|1");
  EXPECT_EQ(linkOf(*store, other.ID, same1.ID), "same1.jpg|other-scan|1");
}

// A link row that is no longer what was loaded makes the whole batch go one by one, which still
// records every found photo and leaves other rows alone.
TEST_F(PhotosTest, TouchManyWritesOneByOneWhenALoadedLinkChanged) {
  struct Case {
    const char* name;
    // Runs after the stamps were loaded and before TouchMany, so the row id passed on is out of
    // date. It gets the row id as text to append to the SQL.
    std::function<void(SQLite::Database&, const std::string& rowid)> change;
    bool otherRow;  // the stale row id names another source's link
  };
  const Case cases[] = {
      {"marked missing",
       [](SQLite::Database& db, const std::string& id) {
         db.exec("UPDATE root_photos SET present = 0 WHERE rowid = " + id);
       },
       false},
      {"removed",
       [](SQLite::Database& db, const std::string& id) { db.exec("DELETE FROM root_photos WHERE rowid = " + id); },
       false},
      {"row of another source", [](SQLite::Database&, const std::string&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores the same paths again under new ids, so it needs an empty library.
    store->ClearLibrary(ctx);
    Root r = folder("r");
    Root other = folder("other");
    Photo kept = photo("/x/kept.jpg"), changed = photo("/x/changed.jpg"), foreign = photo("/y/foreign.jpg");
    store->SavePhoto(ctx, kept, r.ID, "kept.jpg", "scan1", "t");
    store->SavePhoto(ctx, changed, r.ID, "changed.jpg", "scan1", "t");
    store->SavePhoto(ctx, foreign, other.ID, "foreign.jpg", "other-scan", "t");
    std::map<std::string, int64_t> links;
    for (const auto& s : store->PhotoStamps(ctx, r.ID)) links[s.ID] = s.Link;
    // In the last case this is a real, existing row, but it links foreign to the other source and
    // not to r.
    int64_t stale = c.otherRow ? count(*store, "SELECT rowid FROM root_photos WHERE photo_id = '" + foreign.ID + "'")
                               : links[changed.ID];
    store->withDB([&](SQLite::Database& db) { c.change(db, std::to_string(stale)); });

    std::string changedID = c.otherRow ? foreign.ID : changed.ID;
    // The first entry is still valid and must be recorded although the second one is stale. A
    // write that trusted the row id alone would overwrite the link of the other source in the last
    // case.
    store->TouchMany(ctx, r.ID, {{kept.ID, "kept.jpg", links[kept.ID]}, {changedID, "found.jpg", stale}}, "scan2");
    EXPECT_EQ(linkOf(*store, r.ID, kept.ID), "kept.jpg|scan2|1");
    EXPECT_EQ(linkOf(*store, r.ID, changedID), "found.jpg|scan2|1");
    // In the last case this proves that the stale id did no harm: r has gained its own link and
    // the row it named is unchanged.
    EXPECT_EQ(linkOf(*store, other.ID, foreign.ID), "foreign.jpg|other-scan|1");
  }
}

TEST_F(PhotosTest, LookupsThatFindNothingAreNoRows) {
  // The library is still empty here, so even the empty name finds nothing.
  EXPECT_THROW(store->GetPhoto(ctx, common::newID()), common::NoRows);
  EXPECT_THROW(store->ByPath(ctx, "/nowhere.jpg"), common::NoRows);
  EXPECT_THROW(store->Thumbnail(ctx, common::newID()), common::NoRows);
  EXPECT_THROW(store->FindByName(ctx, "", 10), common::NoRows);
  // Paths compare byte for byte.
  Root r = folder("r");
  store->SavePhoto(ctx, photo("/x/IMG_0001.JPG"), r.ID, "IMG_0001.JPG", "s", "t");
  // The stored path differs only in case, which is enough for no match.
  EXPECT_THROW(store->ByPath(ctx, "/x/img_0001.jpg"), common::NoRows);
  // The name search takes part of a name, unlike the path lookup.
  auto found = store->FindByName(ctx, "IMG", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "IMG_0001.JPG");
}

TEST_F(PhotosTest, MetadataThatIsNotJSONFailsTheRead) {
  Root r = folder("r");
  Photo p = photo("/x/p.jpg");
  store->SavePhoto(ctx, p, r.ID, "p.jpg", "s", "t");
  // Has no WHERE clause, as p is the only photo.
  store->withDB([](SQLite::Database& db) { db.exec("UPDATE photos SET metadata = '{broken'"); });
  EXPECT_THROW(store->GetPhoto(ctx, p.ID), common::Error);
  // One unreadable row fails the whole page; it is not skipped.
  EXPECT_THROW(store->GetPage(ctx, Filter()), common::Error);
}

TEST_F(PhotosTest, RelinkMovesPhotosAndDropsOtherLinks) {
  Root r = folder("old");
  Root other = folder("other");
  Photo p = photo("/old/sub/p.jpg");
  store->SavePhoto(ctx, p, r.ID, "sub/p.jpg", "s", "t");
  // Gives the photo a second link, which the move is expected to remove.
  store->Touch(ctx, other.ID, p.ID, "p.jpg", "s");
  auto entries = store->RelinkEntries(ctx, r.ID);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Relative, "sub/p.jpg");
  EXPECT_EQ(entries[0].Digest, p.Digest);

  Root moved = r;
  moved.Path = "/new";
  // The mapping names the new path of each photo by id. The file may be renamed as well, so the
  // name is taken anew from the last part of the path.
  store->Relink(ctx, moved, {{p.ID, "/new/sub/renamed.jpg"}});
  Photo after = store->GetPhoto(ctx, p.ID);
  EXPECT_EQ(after.Path, "/new/sub/renamed.jpg");
  EXPECT_EQ(after.Name, "renamed.jpg");
  // There were two links before the move.
  EXPECT_EQ(count(*store, "SELECT count(*) FROM root_photos"), 1);
  // path_key has to follow path, or a later lookup by key would still find the old place.
  EXPECT_EQ(count(*store, "SELECT count(*) FROM roots WHERE path = '/new' AND path_key = '/new'"), 1);

  Root ghost;
  ghost.ID = common::newID();
  ghost.Path = "/z";
  // The list of photos is empty, so the error comes from the unknown source itself.
  EXPECT_EQ(expectError([&] { store->Relink(ctx, ghost, {}); }), kEntryGone);
}

TEST_F(PhotosTest, AttachReplacementMakesASingleFileSource) {
  Root r = folder("r");
  Photo p = photo("/gone/p.jpg");
  p.Status = photo_status::Unavailable;
  store->SavePhoto(ctx, p, r.ID, "p.jpg", "s", "");
  // The photo was saved under the label "s", so finishing with "later" marks it missing. Without
  // this step the check for Present below would prove nothing.
  store->FinishRoot(ctx, r.ID, "later");
  // Holds only what is learned from the new file. The id comes from the call, and the path and
  // name from the new location.
  Photo facts;
  facts.Size = 7;
  facts.Modified = 55;
  facts.Digest = p.Digest;
  facts.Metadata = {{"width", 2}, {"height", 1}};
  store->AttachReplacement(ctx, p.ID, "/found/copy.jpg", facts, "jpeg");
  Photo after = store->GetPhoto(ctx, p.ID);
  EXPECT_EQ(after.Path, "/found/copy.jpg");
  EXPECT_EQ(after.Name, "copy.jpg");
  EXPECT_EQ(after.Status, photo_status::Ready);
  EXPECT_TRUE(after.Present);
  EXPECT_EQ(after.Metadata["width"], 2);
  EXPECT_EQ(store->Thumbnail(ctx, p.ID), "jpeg");
  // The replacement becomes a source of its own for that one file, since it lies outside the
  // folder the photo came from.
  EXPECT_EQ(count(*store, "SELECT count(*) FROM roots WHERE path = '/found/copy.jpg' AND individual = 1"), 1);
  EXPECT_EQ(expectError([&] { store->AttachReplacement(ctx, common::newID(), "/found/copy.jpg", facts, "j"); }),
            kEntryGone);
  // The two are r and the file. The failed call has added none, although its path was the same.
  EXPECT_EQ(count(*store, "SELECT count(*) FROM roots"), 2);

  // An empty view may carry no pointer at all; it is still an empty thumbnail, not a missing one.
  store->AttachReplacement(ctx, p.ID, "/found/copy.jpg", facts, std::string_view());
  // SavePhoto differs here: there an empty thumbnail stores none, and reading it throws NoRows.
  EXPECT_EQ(store->Thumbnail(ctx, p.ID), "");
}

TEST_F(PhotosTest, ClearLibraryKeepsCategoriesAlbumsAndSettings) {
  Root r = folder("r");
  Photo p = photo("/x/p.jpg");
  store->SavePhoto(ctx, p, r.ID, "p.jpg", "s", "t");
  std::string cat = category("Dogs");
  store->withDB([&](SQLite::Database& db) {
    // The example hangs on the category and not on a photo, so clearing must keep it.
    SQLite::Statement ex(db, "INSERT INTO examples(id, category_id, name, data) VALUES(?, ?, 'e', x'00')");
    ex.bind(1, common::newID());
    ex.bind(2, cat);
    ex.exec();
    db.exec("INSERT INTO albums(id, name, name_key) VALUES('00000000-0000-4000-8000-0000000000aa', 'A', 'a')");
    SQLite::Statement ap(
        db, "INSERT INTO album_photos(album_id, photo_id) VALUES('00000000-0000-4000-8000-0000000000aa', ?)");
    ap.bind(1, p.ID);
    ap.exec();
    db.exec("INSERT INTO jobs(id, kind, target, state, started) VALUES('j', 'import', '[]', 'completed', 1)");
  });
  store->Set(ctx, "desktop-search", "enabled");
  // Counted beforehand because the number is compared and not assumed, so categories that a new
  // store may already hold do not matter.
  int64_t categories = count(*store, "SELECT count(*) FROM categories");

  store->ClearLibrary(ctx);
  // The album itself stays, but its membership rows go together with the photos they name.
  for (const char* t : {"photos", "roots", "root_photos", "thumbs", "jobs", "album_photos"})
    EXPECT_EQ(count(*store, std::string("SELECT count(*) FROM ") + t), 0) << t;
  EXPECT_EQ(count(*store, "SELECT count(*) FROM categories"), categories);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM examples"), 1);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM albums"), 1);
  EXPECT_EQ(store->Get(ctx, "desktop-search"), "enabled");
}

TEST_F(PhotosTest, JSONKeysOfSourcesAndPhotos) {
  Photo p = photo("/x/p.jpg");
  // Problem and distance appear only when they are set, while path and digest stay out of the JSON
  // altogether.
  nlohmann::ordered_json j = p;
  EXPECT_FALSE(j.contains("problem"));
  EXPECT_FALSE(j.contains("distance"));
  EXPECT_FALSE(j.contains("path"));
  EXPECT_FALSE(j.contains("digest"));
  p.Problem = "bad";
  p.Distance = 0.25;
  j = p;
  EXPECT_EQ(j["problem"], "bad");
  EXPECT_EQ(j["distance"], 0.25);
  // keysOf gives the keys in their written order, so this fixes the order as well as the names.
  EXPECT_EQ(testing::keysOf(j),
            (std::vector<std::string>{"id", "name", "size", "status", "problem", "present", "category", "categoryName",
                                      "manual", "distance", "metadata", "processed"}));

  // The stored metadata comes back in the order it was written, not sorted.
  Root folderRoot = folder("ordered");
  Photo stored = photo(tmp / "ordered/o.jpg");
  // The keys are deliberately not in alphabetical order, so a container that sorts them would be
  // noticed.
  stored.Metadata = {{"width", 4}, {"height", 3}, {"orientation", 6}, {"make", "M"}, {"latitude", 1.5}};
  store->SavePhoto(ctx, stored, folderRoot.ID, "o.jpg", "scan", "t");
  nlohmann::ordered_json read = store->GetPhoto(ctx, stored.ID);
  EXPECT_EQ(testing::keysOf(read["metadata"]),
            (std::vector<std::string>{"width", "height", "orientation", "make", "latitude"}));

  Root r{common::newID(), "/a", true, false};
  // Goes through JSON and back, so writing and reading must agree on the key names.
  Root back = nlohmann::ordered_json(r).get<Root>();
  EXPECT_EQ(back.ID, r.ID);
  EXPECT_EQ(back.Path, "/a");
  EXPECT_TRUE(back.Individual);
}

}  // namespace
}  // namespace ondalux::catalog
