/*
 * Drives the album and search-history operations by name with JSON arguments, as a client of the
 * service would, and checks answers, refusals and the state left behind. Photos are put straight
 * into the catalog file, so no import has to run first. Each test gets a fresh library, started in
 * SetUp, and reads its results back through the same operations.
 */
#include <gtest/gtest.h>

#include "app/library.h"
#include "common/util.h"
#include "service_fixture.h"
#include "library/fixtures.h"

namespace ondalux::app {
namespace {

using Json = nlohmann::ordered_json;

class AlbumServiceTest : public ::testing::Test, public testing::ServiceCalls {
protected:
  void SetUp() override { f.lib.ServiceStartup(); }

  testing::LibraryFixture& fixture() override { return f; }
  // Only the catalog's own errors are answers; anything else fails the test.
  std::string errorOf(const std::string& name, Json args) {
    try {
      call(name, std::move(args));
      return "";
    } catch (const common::Error& e) {
      return e.what();
    }
  }
  // A photo row, assigned to CATEGORY when it is not empty.
  std::string addPhoto(const std::string& category) {
    std::string id = common::newID();
    // No image is written: the row alone is enough for album membership. The new id is part of the
    // path, which keeps paths and path keys distinct between photos.
    ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
      SQLite::Statement st(
          db,
          "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata,"
          " processed) VALUES(?, ?, ?, 'p.jpg', 1, 1, 'd', 'ready', '', '{}', 1)");
      st.bind(1, id);
      st.bind(2, "/p/" + id);
      st.bind(3, "/p/" + id);
      st.exec();
    });
    if (!category.empty())
      f.lib.store().Assign(common::Context(), id, catalog::Assignment{category, true, {}, ""}, false);
    return id;
  }
  Json album(const std::string& id) {
    for (const auto& a : call("Albums"))
      if (a["id"] == id) return a;
    // An unknown id gives a null value, so a comparison of its count fails instead of throwing.
    return Json();
  }

  testing::LibraryFixture f;
};

TEST_F(AlbumServiceTest, SaveAlbumTakesTheWholeSelectionWhenNoIdsAreGiven) {
  std::string cats = f.lib.store().Categories(common::Context())[0].ID;
  std::vector<std::string> catPhotos;
  for (int i = 0; i < 3; ++i) catPhotos.push_back(addPhoto(cats));
  std::string other = addPhoto("");

  // The filter's page size plays no part: every matching photo joins.
  Json filter = {{"category", cats}, {"limit", 1}, {"offset", 1}};
  std::string id = call("SaveAlbum", Json::array({"Cats", filter, nullptr}));
  EXPECT_EQ(album(id)["count"], 3);
  EXPECT_EQ(album(id)["name"], "Cats");

  // The name matches the existing album despite its case and trailing space: the same id comes
  // back, the count grows from 3 to 4, and the first spelling stays.
  EXPECT_EQ(call("SaveAlbum", Json::array({"cats ", Json::object(), Json::array({other})})), id);
  EXPECT_EQ(album(id)["count"], 4);
  EXPECT_EQ(album(id)["name"], "Cats");

  // An empty list differs from null: it selects no photos rather than all that match the filter.
  std::string empty = call("SaveAlbum", Json::array({"Empty", Json::object(), Json::array()}));
  EXPECT_EQ(album(empty)["count"], 0);

  EXPECT_EQ(errorOf("SaveAlbum", Json::array({"a/b", Json::object(), Json::array()})), "enter a valid album name");
  EXPECT_EQ(errorOf("SaveAlbum", Json::array({"x", Json::object(), Json::array({common::newID()})})),
            "one of these photos is no longer in the library");
  // Only "Cats" and "Empty" exist, so neither refused save left an album behind.
  EXPECT_EQ(call("Albums").size(), 2u);

  call("RemoveAlbumPhoto", Json::array({id, other}));
  // Removing a photo that has already left is accepted quietly, unlike deleting an album twice.
  call("RemoveAlbumPhoto", Json::array({id, other}));
  EXPECT_EQ(album(id)["count"], 3);
  call("DeleteAlbum", Json::array({id}));
  EXPECT_EQ(errorOf("DeleteAlbum", Json::array({id})), catalog::kEntryGone);
  EXPECT_EQ(call("Albums").size(), 1u);
}

TEST_F(AlbumServiceTest, HistoryListsAndDeletes) {
  common::Context ctx;
  f.lib.store().Remember(ctx, "red car");
  f.lib.store().Remember(ctx, "blue sky");
  Json history = call("History");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["text"], "blue sky");
  call("DeleteHistory", Json::array({history[0]["id"]}));
  EXPECT_EQ(call("History").size(), 1u);
  // An empty id clears the whole history.
  call("DeleteHistory", Json::array({""}));
  EXPECT_EQ(call("History"), Json::array());
}

}  // namespace
}  // namespace ondalux::app
