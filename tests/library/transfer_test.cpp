/*
 * Moves a photo library between two stores by way of its archive text and checks what arrives. The
 * fixture imports six photos into a source store; most tests export that store or build archive
 * JSON by hand, then restore into a second store against a chosen parent folder. Photos are looked
 * up below that parent by relative path and digest, and those not found become placeholders. A
 * text dump of the target's tables, taken before and after, shows whether a refused, cancelled or
 * repeated restore changed anything. A last test covers reading an archive from disk.
 */
#include "library/transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "catalog/store_db.h"
#include "common/files.h"
#include "common/util.h"
#include "fixtures.h"
#include "library/discover.h"
#include "library/import.h"
#include "media/media.h"
#include "test_util.h"

namespace ondalux::library {
namespace {

using catalog::Store;
using nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;

// Gives the message of the exception that fn throws; tests treat an empty string as no error.
std::string errorOf(const std::function<void()>& fn) { return testing::errorOf(fn); }

catalog::Category rule(const std::string& name, const std::string& query, double clip, double siglip) {
  catalog::Category c;
  c.Name = name;
  c.Query = query;
  c.CLIP = clip;
  c.SigLIP = siglip;
  return c;
}

// Manual is left at its default, so the assignment counts as the program's own choice. The Space
// label is fixed because no test here compares it.
catalog::Assignment automatic(const std::string& category, double distance) {
  catalog::Assignment a;
  a.Category = category;
  a.Distance = distance;
  a.Space = "s";
  return a;
}

// Leaves Distance unset: a choice made by hand has none, and a test below checks that restoring
// one clears the distance stored before.
catalog::Assignment manual(const std::string& category) {
  catalog::Assignment a;
  a.Category = category;
  a.Manual = true;
  return a;
}

// Everything a restore may write, as one comparable text.
std::string contents(Store& store) {
  // All queries run inside one withDB call, and each folds its table into a single line of text,
  // so two stores compare as plain strings.
  return store.withDB([](SQLite::Database& db) {
    std::string out;
    // The inner selects sort the rows, since group_concat promises no order of its own. A null
    // joined with || makes the whole row null, and group_concat skips nulls, so without coalesce a
    // photo that has no category would vanish from the text. Examples enter by length and
    // thumbnails by count, so a change in their bytes alone would not show.
    for (const char* query :
         {"SELECT group_concat(id || name || query || position || clip || siglip, '|') FROM "
          "(SELECT * FROM categories ORDER BY id)",
          "SELECT group_concat(category_id || name || length(data), '|') FROM (SELECT * FROM examples ORDER BY id)",
          "SELECT group_concat(id || path || status || coalesce(category_id, '') || manual, '|') FROM "
          "(SELECT * FROM photos ORDER BY id)",
          "SELECT group_concat(root_id || photo_id || relative || present, '|') FROM "
          "(SELECT * FROM root_photos ORDER BY photo_id)",
          "SELECT group_concat(path, '|') FROM (SELECT * FROM roots ORDER BY path)",
          "SELECT group_concat(name, '|') FROM (SELECT * FROM albums ORDER BY name)",
          "SELECT group_concat(album_id || photo_id, '|') FROM (SELECT * FROM album_photos ORDER BY photo_id)",
          "SELECT group_concat(query || at, '|') FROM (SELECT * FROM history ORDER BY query)",
          "SELECT count(*) FROM thumbs"}) {
      SQLite::Statement st(db, query);
      // An aggregate without GROUP BY returns exactly one row even for an empty table, so one step
      // is enough and needs no check.
      st.executeStep();
      out += st.getColumn(0).getString() + "\n";
    }
    return out;
  });
}

// The leading :: matters: inside this namespace plain testing means the project's own helpers,
// such as TempDir and writeJpeg. Each test starts with six photos in the source store and nothing
// in the target.
class TransferTest : public ::testing::Test {
protected:
  // The folders and files must exist before the root is added and the photos are imported, because
  // importOne works from the files on disk.
  void SetUp() override {
    from = Store::Open(ctx, fromData.path());
    into = Store::Open(ctx, intoData.path());
    fs::create_directories(photos / "trip/day1");
    // The last argument runs 10, 30, up to 110, a different value for each file.
    for (int i = 0; i < 6; ++i) testing::writeJpeg(photos / ("trip/day1/p" + std::to_string(i) + ".jpg"), 10 + i * 20);
    // The root is the temporary folder itself, one level above trip, so a photo's path below it
    // reads trip/day1/p0.jpg.
    catalog::Root root = from->AddRoot(ctx, RecognizePath(photos.path()));
    for (int i = 0; i < 6; ++i)
      ids.push_back(importOne(ctx, *from, root, photos / ("trip/day1/p" + std::to_string(i) + ".jpg"), "scan").ID);
  }
  // Closes both stores before the fixture's members, among them the TempDir objects, are
  // destroyed.
  void TearDown() override {
    from->Close();
    into->Close();
  }

  // Describes a folder as a Root value without adding it to either store, which is the form
  // Restore takes its parent in.
  catalog::Root parentOf(const std::string& folder) { return RecognizePath(folder); }

  // Restores without a write gate; the test that needs one calls Restore directly.
  catalog::TransferResult restore(const std::string& archive, const std::string& folder) {
    return Restore(ctx, *into, archive, parentOf(folder));
  }

  common::Context ctx;
  TempDir fromData, intoData, photos, elsewhere;
  std::shared_ptr<Store> from, into;
  // Ids in the source store, in file order: ids[3] belongs to p3.jpg. A photo keeps its id when it
  // is restored into a store that does not have it yet.
  std::vector<std::string> ids;
};

TEST_F(TransferTest, MovedLibraryComesBackWithItsOrganisation) {
  std::string beachID = from->SaveCategory(ctx, rule("Beach", "sand and sea", 1.2, 1.4));
  from->AddExample(ctx, beachID, "wave.jpg", testing::jpegBytes(8, 8, 3));
  std::string cityID = from->SaveCategory(ctx, rule("City", "streets", 1.1, 1.3));
  from->Assign(ctx, ids[0], manual(beachID), false);
  from->Assign(ctx, ids[1], automatic(cityID, 1.25), false);
  from->AddToAlbum(ctx, "Favourites", {ids[0], ids[2]});
  // An album without photos has to survive the round trip too; it is expected back with a count of
  // 0.
  from->AddToAlbum(ctx, "Empty", {});
  from->Remember(ctx, "red boats");

  // The second argument is the folder that archived paths are relative to. With photos as the
  // base, p0 is stored as trip/day1/p0.jpg, which fits again once trip sits below elsewhere.
  std::string archive = ExportArchive(ctx, *from, photos.path());
  // The originals move elsewhere; one is edited and one deleted after the export.
  fs::rename(photos / "trip", elsewhere / "trip");
  // The path still exists but the content, and so the digest, no longer matches. Together with the
  // deleted p5.jpg this makes the two missing photos expected below.
  testing::writeJpeg(elsewhere / "trip/day1/p4.jpg", 222);
  fs::remove(elsewhere / "trip/day1/p5.jpg");

  catalog::TransferResult r = restore(archive, elsewhere.path());
  EXPECT_EQ(r.Photos, 6);
  EXPECT_EQ(r.Missing, 2);
  // Stops here when there is no list, because the next lines dereference it.
  ASSERT_TRUE(r.Unresolved);
  // The order of the names is not part of what is checked.
  std::sort(r.Unresolved->begin(), r.Unresolved->end());
  EXPECT_EQ(*r.Unresolved, (std::vector<std::string>{"p4.jpg", "p5.jpg"}));

  std::map<std::string, catalog::Category> byName;
  for (auto& c : into->Categories(ctx)) byName[c.Name] = c;
  // Operator [] on the map would quietly insert an empty category for an absent name, so both
  // names are asserted first.
  ASSERT_TRUE(byName.count("Beach") && byName.count("City"));
  EXPECT_NE(byName["Beach"].ID, beachID);  // new ids
  EXPECT_EQ(byName["Beach"].Query, "sand and sea");
  EXPECT_DOUBLE_EQ(byName["Beach"].SigLIP, 1.4);
  auto examples = into->Examples(ctx, byName["Beach"].ID);
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(examples[0].Name, "wave.jpg");
  EXPECT_EQ(examples[0].Data, testing::jpegBytes(8, 8, 3));

  for (int i = 0; i < 6; ++i) {
    catalog::Photo p = into->GetPhoto(ctx, ids[i]);
    bool found = i < 4;
    EXPECT_EQ(p.Status, found ? "ready" : "unavailable") << i;
    // A photo whose file was not found still gets a path of its own, made from its id under
    // .ondalux-unresolved in the parent. Photo 4, for example, ends in .ondalux-unresolved/ and
    // ids[4].
    EXPECT_EQ(p.Path, found ? elsewhere / ("trip/day1/p" + std::to_string(i) + ".jpg")
                            : elsewhere / (".ondalux-unresolved/" + ids[i]))
        << i;
    EXPECT_EQ(p.Present, found) << i;
    if (found) {
      EXPECT_FALSE(into->Thumbnail(ctx, ids[i]).empty());
      // Compares the stored digest with one taken afresh from the file at its new place.
      EXPECT_EQ(p.Digest, media::SHA(media::Read(ctx, p.Path).Bytes));
    } else {
      // Placeholders have no thumbnail row, and asking for one throws instead of returning empty
      // bytes.
      EXPECT_THROW(into->Thumbnail(ctx, ids[i]), common::NoRows);
    }
  }
  EXPECT_EQ(into->GetPhoto(ctx, ids[0]).CategoryName, "Beach");
  EXPECT_TRUE(into->GetPhoto(ctx, ids[0]).Manual);
  EXPECT_EQ(into->GetPhoto(ctx, ids[1]).CategoryName, "City");
  EXPECT_FALSE(into->GetPhoto(ctx, ids[1]).Manual);

  std::map<std::string, int64_t> albums;
  for (auto& a : into->Albums(ctx)) albums[a.Name] = a.Count;
  EXPECT_EQ(albums, (std::map<std::string, int64_t>{{"Empty", 0}, {"Favourites", 2}}));
  ASSERT_EQ(into->History(ctx).size(), 1u);
  EXPECT_EQ(into->History(ctx)[0].Text, "red boats");

  // A second import finds everything in place and duplicates nothing.
  std::string once = contents(*into);
  restore(archive, elsewhere.path());
  EXPECT_EQ(contents(*into), once);
}

TEST_F(TransferTest, PathsThatCouldLeaveTheParentAreNeverLookedUp) {
  // Each entry names a real file with its real digest, so only the path rule keeps it out.
  std::string digest = media::SHA(media::Read(ctx, photos / "trip/day1/p0.jpg").Bytes);
  // Built by hand because the test needs relative paths of its own choosing.
  json archive = {{"schema", 1}, {"photos", json::array()}};
  const std::vector<std::string> relatives = {"../" + fs::path(photos.path()).filename().string() + "/trip/day1/p0.jpg",
                                              "day1/../day1/p0.jpg", photos / "trip/day1/p0.jpg", "day1\\p0.jpg"};
  for (const auto& rel : relatives)
    archive["photos"].push_back({{"id", common::newID()}, {"name", "p0.jpg"}, {"relative", rel}, {"sha256", digest}});
  archive["photos"].push_back(
      {{"id", common::newID()}, {"name", "ok.jpg"}, {"relative", "day1/p0.jpg"}, {"sha256", digest}});
  catalog::TransferResult r = restore(archive.dump(), photos / "trip");
  // All five entries count as photos, but only the plain day1/p0.jpg is matched, leaving 5 - 1 = 4
  // missing. That one match shows that the parent and the digest are right, so the other four fail
  // on their paths. Even day1/../day1/p0.jpg counts as missing, although it would resolve to a
  // place inside the parent.
  EXPECT_EQ(r.Photos, 5);
  EXPECT_EQ(r.Missing, 4);
}

TEST_F(TransferTest, PlaceholderListStopsAtOneHundredNames) {
  // The entries carry neither a relative path nor a digest, so nothing can match and all 130
  // become placeholders.
  json archive = {{"schema", 1}, {"photos", json::array()}};
  for (int i = 0; i < 130; ++i)
    archive["photos"].push_back({{"id", common::newID()}, {"name", "dir\\n" + std::to_string(i) + ".jpg"}});
  catalog::TransferResult r = restore(archive.dump(), elsewhere.path());
  EXPECT_EQ(r.Missing, 130);
  // The count goes on to 130 while the list of names stops at 100.
  ASSERT_EQ(r.Unresolved->size(), 100u);
  // The archived name was dir\n0.jpg with a backslash; only the part after the separator is
  // reported.
  EXPECT_EQ(r.Unresolved->front(), "n0.jpg");
}

TEST_F(TransferTest, AutomaticAssignmentKeepsTheExistingCategoryAndManualOneReplacesIt) {
  std::string kept = into->SaveCategory(ctx, rule("Kept", "k", 1, 1));
  // The target holds the same two files under the same paths as the source, but with ids of its
  // own, so the restore meets existing records instead of adding p0 and p1.
  catalog::Root root = into->AddRoot(ctx, RecognizePath(photos.path()));
  std::string a = importOne(ctx, *into, root, photos / "trip/day1/p0.jpg", "s").ID;
  std::string b = importOne(ctx, *into, root, photos / "trip/day1/p1.jpg", "s").ID;
  into->Assign(ctx, a, automatic(kept, 1.2), false);
  into->Assign(ctx, b, automatic(kept, 1.2), false);

  std::string other = from->SaveCategory(ctx, rule("Other", "o", 1, 1));
  // Both photos come with category Other, the first automatic and the second manual; that
  // difference alone decides which one overrides Kept.
  from->Assign(ctx, ids[0], automatic(other, 1.3), false);
  from->Assign(ctx, ids[1], manual(other), false);
  restore(ExportArchive(ctx, *from, photos.path()), photos.path());
  // Same path, so the existing records are kept with their own ids.
  EXPECT_EQ(into->GetPhoto(ctx, a).CategoryName, "Kept");
  // The old 1.2 stays and the archive's 1.3 is dropped, so category and distance are kept
  // together.
  EXPECT_EQ(into->GetPhoto(ctx, a).Distance, 1.2);
  EXPECT_EQ(into->GetPhoto(ctx, b).CategoryName, "Other");
  EXPECT_TRUE(into->GetPhoto(ctx, b).Manual);
  // The automatic distance of 1.2 is gone, since a manual assignment carries none.
  EXPECT_FALSE(into->GetPhoto(ctx, b).Distance);
}

TEST_F(TransferTest, RefusedArchivesChangeNothing) {
  std::string cat = common::newID();
  std::string photo = common::newID();
  // Builds a valid category and lets extra overwrite single fields, so a case can spoil one value
  // and leave the rest acceptable.
  auto category = [&](json extra = json::object()) {
    json c = {{"id", cat}, {"name", "Cars"}, {"query", "cars"}, {"clip", 1}, {"siglip", 1}};
    c.update(extra);
    return c;
  };
  // The given fields are merged over the default, which is how one case replaces the schema number
  // itself.
  auto archiveOf = [](json fields) {
    json a = {{"schema", 1}};
    a.update(fields);
    return a.dump();
  };
  // Takes the images array from the catalog's own encoder, so the image data is encoded exactly as
  // in a real archive and only the name or the content is at fault.
  auto image = [](const std::string& name, const std::string& bytes) {
    catalog::Transfer t;
    t.Categories.emplace_back();
    t.Categories[0].Images.push_back(catalog::TransferExample{name, bytes});
    return json::parse(catalog::encodeTransfer(t))["categories"][0]["images"];
  };
  // The loop includes the limit, giving one entry too many. The entries are empty objects and
  // would fail as photos, so getting the size message shows that sizes are judged before entries;
  // the categories work the same way.
  json manyPhotos = json::array();
  for (size_t i = 0; i <= catalog::kMaxArchivePhotos; ++i) manyPhotos.push_back(json::object());
  json manyCategories = json::array();
  for (int i = 0; i < 501; ++i) manyCategories.push_back(json::object());
  json manyHistory = json::array();
  for (int i = 0; i < 21; ++i) manyHistory.push_back(json::object());
  // A complete valid archive: the photo refers to the category and the album to the photo. The
  // malformed texts are cut from it, and the last line of the test restores it to show that the
  // base itself is accepted.
  std::string good = archiveOf({{"categories", {category()}},
                                {"photos", {{{"id", photo}, {"name", "a.jpg"}, {"category", cat}}}},
                                {"albums", {{{"name", "Trip"}, {"photos", {photo}}}}}});
  // The catalog already has this photo id at another path.
  catalog::Root root = into->AddRoot(ctx, RecognizePath(photos.path()));
  // This import changes the target, so it has to come before the snapshot that the cases are
  // compared with.
  std::string existing = importOne(ctx, *into, root, photos / "trip/day1/p0.jpg", "s").ID;
  std::string taken = archiveOf({{"categories", {category()}}, {"photos", {{{"id", existing}, {"name", "a.jpg"}}}}});

  struct Case {
    std::string name, archive, message;
  };
  // The messages tell which check refused. Most cases fail on the archive's own content; the last
  // one fails in the database on the unique photo id, and its archive also holds a category that
  // must not stay behind. 16777217 is 16 x 1024 x 1024 + 1, one byte over the example limit.
  const Case cases[] = {
      {"two documents", good + good, "invalid library archive"},
      {"schema 2", archiveOf({{"schema", 2}}), "unsupported library archive version or size"},
      {"250,001 photos", archiveOf({{"photos", manyPhotos}}), "unsupported library archive version or size"},
      {"501 categories", archiveOf({{"categories", manyCategories}}), "unsupported library archive version or size"},
      {"21 history entries", archiveOf({{"history", manyHistory}}), "unsupported library archive version or size"},
      {"repeated category id", archiveOf({{"categories", {category(), category({{"name", "Boats"}})}}}),
       "invalid category in archive"},
      {"reserved category name", archiveOf({{"categories", {category({{"name", "Uncategorized"}})}}}),
       "invalid category in archive"},
      {"cutoff above 2", archiveOf({{"categories", {category({{"clip", 2.5}})}}}), "invalid category in archive"},
      {"example of another type", archiveOf({{"categories", {category({{"images", image("notes.txt", "x")}})}}}),
       "invalid category example in archive"},
      {"example over 16 MiB",
       archiveOf({{"categories", {category({{"images", image("big.jpg", std::string(16777217, 'x'))}})}}}),
       "invalid category example in archive"},
      {"example that is no image", archiveOf({{"categories", {category({{"images", image("bad.jpg", "xyz")}})}}}),
       "not an image in a supported format"},
      {"repeated photo id",
       archiveOf({{"photos", {{{"id", photo}, {"name", "a.jpg"}}, {{"id", photo}, {"name", "b.jpg"}}}}}),
       "invalid photo entry in archive"},
      {"photo without a name", archiveOf({{"photos", {{{"id", photo}}}}}), "invalid photo entry in archive"},
      {"unknown category", archiveOf({{"photos", {{{"id", photo}, {"name", "a.jpg"}, {"category", cat}}}}}),
       "archive category reference missing"},
      {"album name", archiveOf({{"albums", {{{"name", "a/b"}}}}}), "invalid album name in archive"},
      {"album of unknown photo", archiveOf({{"albums", {{{"name", "Trip"}, {"photos", {ids[0]}}}}}}),
       "archive album refers to an unknown photo"},
      {"photo id at another path", taken, "UNIQUE constraint failed: photos.id"},
  };
  std::string before = contents(*into);
  // The store is not reset between cases, so each one also relies on the earlier ones having left
  // nothing behind.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { restore(c.archive, elsewhere.path()); }), c.message) << c.name;
    // Compared inside EXPECT_TRUE so that a failure prints the case name and not two full dumps.
    EXPECT_TRUE(contents(*into) == before) << c.name;
  }
  // The JSON reader's own errors for documents that are not archives.
  const std::string malformed[] = {good.substr(0, good.size() / 2),
                                   "{",
                                   R"({"schema":"1"})",
                                   R"({"schema":1,"photos":{}})",
                                   R"({"schema":1,"photos":[{"id":5}]})",
                                   R"({"schema":1,"categories":[{"images":[{"data":"%%"}]}]})"};
  for (const auto& text : malformed) {
    std::string message = errorOf([&] { restore(text, elsewhere.path()); });
    EXPECT_FALSE(message.empty()) << text;
    // The entry checks word their refusals as invalid something in archive. Such an ending here
    // would mean the text got past the reader and was judged as an archive.
    EXPECT_FALSE(message.ends_with("in archive")) << text << ": " << message;
    EXPECT_TRUE(contents(*into) == before) << text;
  }
  // Runs last because it does write, which would spoil the comparisons with the snapshot.
  EXPECT_EQ(restore(good, elsewhere.path()).Photos, 1);
}

TEST_F(TransferTest, FilesAreReadBeforeTheCatalogWriteBegins) {
  std::string archive = ExportArchive(ctx, *from, photos.path());
  bool gated = false;
  // The callback stands between reading and writing: Restore hands it the write step, and it must
  // run that step and pass its result back.
  catalog::TransferResult r =
      Restore(ctx, *into, archive, parentOf(photos.path()), [&](const std::function<catalog::TransferResult()>& write) {
        gated = true;
        // Nothing is read from here on: the photos stay matched although their files are gone.
        fs::remove_all(photos / "trip");
        return write();
      });
  // Without this the test would also pass if Restore never used the callback and the files were
  // never removed.
  EXPECT_TRUE(gated);
  EXPECT_EQ(r.Missing, 0);
  // The thumbnails exist although the files are gone, so they were made before the gate was
  // reached.
  for (const auto& id : ids) {
    EXPECT_EQ(into->GetPhoto(ctx, id).Status, "ready");
    EXPECT_FALSE(into->Thumbnail(ctx, id).empty());
  }
}

TEST_F(TransferTest, CancelledRestoreChangesNothing) {
  std::string archive = ExportArchive(ctx, *from, photos.path());
  std::string before = contents(*into);
  std::stop_source stop;
  // The stop is requested before the context is even built, so Restore starts out cancelled and no
  // timing is involved.
  stop.request_stop();
  common::Context cancelled(stop.get_token());
  EXPECT_THROW(Restore(cancelled, *into, archive, parentOf(photos.path())), common::Cancelled);
  EXPECT_EQ(contents(*into), before);
}

TEST(ReadArchiveFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  // Opening a pipe that has no writer normally blocks a reader, so a plain open would hang this
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json");
  common::writeNewFile(dir / "ok.json", R"({"schema":1,"photos":[{"id":"x","name":"a.jpg"}]})");
  EXPECT_EQ(errorOf([&] { ReadArchiveFile(dir / "pipe.json"); }), "unsupported archive file");
  EXPECT_EQ(errorOf([&] { ReadArchiveFile(dir / "folder.json"); }), "unsupported archive file");
  EXPECT_EQ(ReadArchiveFile(dir / "ok.json").Photos.at(0).Name, "a.jpg");
  common::writeNewFile(dir / "huge.json", "");
  // One byte over the limit, the smallest size that has to be refused.
  fs::resize_file(dir / "huge.json", catalog::kMaxArchiveBytes + 1);  // sparse: no disk used
  EXPECT_EQ(errorOf([&] { ReadArchiveFile(dir / "huge.json"); }), "unsupported archive file");
  // The wording for a file that does not exist is left open; there only has to be an error.
  EXPECT_NE(errorOf([&] { ReadArchiveFile(dir / "missing.json"); }), "");
}

}  // namespace
}  // namespace ondalux::library
