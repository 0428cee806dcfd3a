/*
 * Checks that photos list by capture date and that the timeline's year counts and offsets agree
 * with the pages of the same filter. add() saves a photo through the store and then files it by
 * SQL; paged() walks GetPage to the end, and the names are compared with an order by date, then
 * id, with undated photos last. Larger sets are generated in SQL, where many photos share a date.
 * The schema tests build version 4 catalogs by hand or restore a version 5 backup, then open them
 * with the store and look for the indexes and dates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "catalog/sql.h"
#include "catalog/store.h"
#include "catalog/store_db.h"
#include "catalog/timeline.h"
#include "catalog/transfer.h"
#include "catalog_fixture.h"
#include "common/util.h"
#include "test_util.h"

namespace ondalux::catalog {
namespace {

using common::Context;
using ondalux::testing::TempDir;
namespace fs = std::filesystem;

// A fixed id lets the tests write this album in plain SQL, also into files that the fixture below
// did not set up.
const char* kAlbum = "00000000-0000-4000-8000-0000000000aa";

// Keeps the order of the list, which is what most comparisons here are about.
std::vector<std::string> names(const std::vector<Photo>& photos) {
  std::vector<std::string> out;
  for (const auto& p : photos) out.push_back(p.Name);
  return out;
}

// Photos with and without a capture date, in a category and an album, written as import does.
class TimelineTest : public RootedCatalogTest {
protected:
  // The base set-up has to run first: the category and the album are written into the catalog it
  // prepares.
  void SetUp() override {
    RootedCatalogTest::SetUp();
    catID = addCategory("Trips");
    exec(std::string("INSERT INTO albums(id, name, name_key) VALUES('") + kAlbum + "', 'Best', 'best')");
  }

  // A photo named NAME captured at CAPTURED ("" for none) with the camera's OFFSET.
  std::string add(const std::string& name, const std::string& captured, const std::string& offset = "",
                  bool categorized = false, bool inAlbum = false) {
    Photo p;
    p.ID = common::newID();
    p.Path = "/lib/" + name;
    p.Name = name;
    p.Status = photo_status::Ready;
    p.Metadata = {{"width", 40}, {"height", 30}};
    // An empty date leaves the key out, so an undated photo has no "captured" at all rather than
    // an empty text.
    if (!captured.empty()) p.Metadata["captured"] = captured;
    if (!offset.empty()) p.Metadata["offset"] = offset;
    store->SavePhoto(ctx, p, root.ID, name, "s", "t");
    // Category and album come after SavePhoto because they need the photo's row: before it exists,
    // this UPDATE would match nothing.
    if (categorized) exec("UPDATE photos SET category_id = '" + catID + "' WHERE id = '" + p.ID + "'");
    if (inAlbum)
      exec(std::string("INSERT INTO album_photos(album_id, photo_id) VALUES('") + kAlbum + "', '" + p.ID + "')");
    // Names are the keys here, so adding the same name twice in a test would keep just the later
    // id.
    ids[name] = p.ID;
    return p.ID;
  }

  // Every photo of FILTER's date sort, read LIMIT at a time.
  std::vector<std::string> paged(Filter filter, int64_t limit) {
    std::vector<std::string> out;
    // The limit must be at least 1. With 0 the offset would stand still and no page could be
    // shorter than the limit, so the loop would not end.
    filter.Limit = limit;
    for (filter.Offset = 0;; filter.Offset += limit) {
      Page page = store->GetPage(ctx, filter);
      auto got = names(page.Photos);
      out.insert(out.end(), got.begin(), got.end());
      // A page shorter than the limit is the last one. If the total is a multiple of the limit,
      // that takes one more, empty page: 8 photos read 2 at a time need 5 calls.
      if (static_cast<int64_t>(got.size()) < limit) break;
    }
    return out;
  }

  // The two NAMES ordered by id, ascending or descending.
  std::vector<std::string> byID(std::vector<std::string> tied, bool descending) {
    // Ids are made when a photo is added, so the order of a tie is not known beforehand and is
    // worked out here. The names must have been added already, as [] would give an unknown one an
    // empty id.
    std::sort(tied.begin(), tied.end(), [&](const auto& a, const auto& b) { return ids[a] < ids[b]; });
    if (descending) std::reverse(tied.begin(), tied.end());
    return tied;
  }

  // The category "Trips", made anew in each SetUp.
  std::string catID;
  // Photo name to id, filled by add() and read by byID().
  std::map<std::string, std::string> ids;
};

TEST_F(TimelineTest, DateSortsPutUndatedPhotosLastInEveryScopeAndPageSize) {
  // The two photos share a wall-clock time, but one has an offset and the other none, so they tie
  // only if the offset plays no part in sorting.
  add("tie1.jpg", "2021-07-04T18:30:05", "+02:00", true, true);
  add("tie2.jpg", "2021-07-04T18:30:05", "", true, false);
  // Wall-clock order, whatever the offsets say: 10:00 at +14:00 is earlier in UTC than 09:00 at -12:00.
  add("east.jpg", "2020-06-01T10:00:00", "+14:00", false, true);
  // In UTC, east would be 20:00 on 31 May and west 21:00 on 1 June, the reverse of the order
  // expected below.
  add("west.jpg", "2020-06-01T09:00:00", "-12:00", true, false);
  add("old.jpg", "2019-01-01T00:00:00", "", false, true);
  add("none1.jpg", "", "", true, true);
  add("none2.jpg", "", "", false, false);
  add("none3.jpg", "", "", true, false);

  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Undated photos go by ascending id in both sorts, whereas ties among dated photos follow the
  // direction of the sort.
  auto undated = [&](std::vector<std::string> names) { return byID(std::move(names), false); };
  struct Case {
    const char* label;
    std::string sort, category, album;
    std::vector<std::string> want;
  };
  // The uncategorized and album scopes hold just one undated photo and no tied dates, so their
  // order can be written out without byID().
  const Case cases[] = {
      {"all newest", kSortCapturedNewest, "", "",
       then(then(byID({"tie1.jpg", "tie2.jpg"}, true), {"east.jpg", "west.jpg", "old.jpg"}),
            undated({"none1.jpg", "none2.jpg", "none3.jpg"}))},
      {"all oldest", kSortCapturedOldest, "", "",
       then(then({"old.jpg", "west.jpg", "east.jpg"}, byID({"tie1.jpg", "tie2.jpg"}, false)),
            undated({"none1.jpg", "none2.jpg", "none3.jpg"}))},
      {"category newest", kSortCapturedNewest, catID, "",
       then(then(byID({"tie1.jpg", "tie2.jpg"}, true), {"west.jpg"}), undated({"none1.jpg", "none3.jpg"}))},
      {"category oldest", kSortCapturedOldest, catID, "",
       then(then({"west.jpg"}, byID({"tie1.jpg", "tie2.jpg"}, false)), undated({"none1.jpg", "none3.jpg"}))},
      {"uncategorized oldest", kSortCapturedOldest, kUncategorized, "", {"old.jpg", "east.jpg", "none2.jpg"}},
      {"album newest", kSortCapturedNewest, "", kAlbum, {"tie1.jpg", "east.jpg", "old.jpg", "none1.jpg"}},
      {"album oldest", kSortCapturedOldest, "", kAlbum, {"old.jpg", "east.jpg", "tie1.jpg", "none1.jpg"}},
  };
  for (const auto& c : cases) {
    Filter f;
    f.Sort = c.sort;
    f.Category = c.category;
    f.Album = c.album;
    // Every page size walks the same order, across the step from dated to undated photos.
    for (int64_t limit : {1, 2, 3, 200}) {
      SCOPED_TRACE(std::string(c.label) + ", pages of " + std::to_string(limit));
      EXPECT_EQ(paged(f, limit), c.want);
    }
    // paged() worked on a copy, so f still has its default limit. An offset five past the end
    // gives no photos, but Total must still report the whole scope.
    f.Offset = static_cast<int64_t>(c.want.size()) + 5;
    Page beyond = store->GetPage(ctx, f);
    EXPECT_TRUE(beyond.Photos.empty()) << c.label;
    EXPECT_EQ(beyond.Total, static_cast<int64_t>(c.want.size())) << c.label;
  }
}

TEST_F(TimelineTest, ARewrittenDateMovesThePhotoAndAllUndatedLibraryListsById) {
  std::string moved = add("moved.jpg", "2001-01-01T00:00:00");
  add("kept.jpg", "2010-05-05T05:05:05");
  Filter f;
  f.Sort = kSortCapturedNewest;
  EXPECT_EQ(paged(f, 60), (std::vector<std::string>{"kept.jpg", "moved.jpg"}));
  // Read again from a changed file: the index follows the metadata.
  Photo p;
  // Saving again under the same id replaces the metadata: 2001 becomes 2024, and the photo moves
  // from last to first.
  p.ID = moved;
  p.Path = "/lib/moved.jpg";
  p.Name = "moved.jpg";
  p.Status = photo_status::Ready;
  p.Metadata = {{"captured", "2024-12-31T23:59:59"}};
  store->SavePhoto(ctx, p, root.ID, "moved.jpg", "s2", "t");
  EXPECT_EQ(paged(f, 60), (std::vector<std::string>{"moved.jpg", "kept.jpg"}));
  // A metadata text that is not JSON counts as no date.
  exec("UPDATE photos SET metadata = '{broken' WHERE id = '" + moved + "'");
  // kept.jpg still has its date, so the one undated photo is the damaged one. The query counts it
  // instead of failing on it.
  EXPECT_EQ(store->GetTimeline(ctx, f).Undated, 1);

  exec("DELETE FROM photos");
  // b is added before a and neither has a date, so the expected order by id follows neither the
  // names nor, by design, the order of adding.
  add("b.jpg", "");
  add("a.jpg", "");
  f.Sort = kSortCapturedOldest;
  EXPECT_EQ(paged(f, 1), byID({"a.jpg", "b.jpg"}, false));
  Timeline t = store->GetTimeline(ctx, f);
  EXPECT_TRUE(t.Years.empty());
  EXPECT_EQ(t.Undated, 2);
  // Without dated photos the undated part starts at the very beginning.
  EXPECT_EQ(t.UndatedOffset, 0);
}

TEST_F(TimelineTest, YearsCountTheirPhotosAndStartWhereThePageListsThem) {
  // The dates sit on the edges of years: the first and last second of 2023, and 1999 and 2000 one
  // second apart. A boundary that is off by a second would put a photo into the wrong year.
  add("a.jpg", "2023-12-31T23:59:59", "", true, true);
  add("b.jpg", "2023-01-01T00:00:00");
  add("c.jpg", "2023-06-15T12:00:00", "", true);
  add("d.jpg", "2021-03-03T03:03:03", "", true, true);
  add("e.jpg", "1999-12-31T23:59:59", "", false, true);
  add("f.jpg", "2000-01-01T00:00:00", "", true);
  add("u.jpg", "", "", true, true);
  add("v.jpg", "");
  // An offset is the sum of the counts before it. Newest first, 2023 has 3 photos at 0, so 2021
  // starts at 3, 2000 at 4 and 1999 at 5, and the undated photos start at 6.
  struct Case {
    const char* label;
    std::string sort, category, album, name;
    std::vector<std::tuple<std::string, int64_t, int64_t>> years;  // year, count, offset
    int64_t undated, undatedOffset;
  };
  // Two cases share this list: the name filter ignores case, so .JPG matches all the photos and
  // must give the same years as no filter.
  const std::vector<std::tuple<std::string, int64_t, int64_t>> allOldest = {
      {"1999", 1, 0}, {"2000", 1, 1}, {"2021", 1, 2}, {"2023", 3, 3}};
  // In the last case, category and name together leave c.jpg alone. Nothing is undated, yet
  // undatedOffset is still the number of dated photos, 1.
  const Case cases[] = {
      {"newest",
       kSortCapturedNewest,
       "",
       "",
       "",
       {{"2023", 3, 0}, {"2021", 1, 3}, {"2000", 1, 4}, {"1999", 1, 5}},
       2,
       6},
      {"oldest", kSortCapturedOldest, "", "", "", allOldest, 2, 6},
      {"category newest", kSortCapturedNewest, catID, "", "", {{"2023", 2, 0}, {"2021", 1, 2}, {"2000", 1, 3}}, 1, 4},
      {"category oldest", kSortCapturedOldest, catID, "", "", {{"2000", 1, 0}, {"2021", 1, 1}, {"2023", 2, 2}}, 1, 4},
      {"uncategorized newest", kSortCapturedNewest, kUncategorized, "", "", {{"2023", 1, 0}, {"1999", 1, 1}}, 1, 2},
      // Filters the date indexes do not hold count the years in one pass, to the same result.
      {"album newest", kSortCapturedNewest, "", kAlbum, "", {{"2023", 1, 0}, {"2021", 1, 1}, {"1999", 1, 2}}, 1, 3},
      {"album oldest", kSortCapturedOldest, "", kAlbum, "", {{"1999", 1, 0}, {"2021", 1, 1}, {"2023", 1, 2}}, 1, 3},
      {"name matching all oldest", kSortCapturedOldest, "", "", ".JPG", allOldest, 2, 6},
      {"name and category newest", kSortCapturedNewest, catID, "", "c", {{"2023", 1, 0}}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Filter f;
    f.Sort = c.sort;
    f.Category = c.category;
    f.Album = c.album;
    f.Name = c.name;
    Timeline t = store->GetTimeline(ctx, f);
    std::vector<std::tuple<std::string, int64_t, int64_t>> got;
    for (const auto& y : t.Years) got.emplace_back(y.Year, y.Count, y.Offset);
    EXPECT_EQ(got, c.years);
    EXPECT_EQ(t.Undated, c.undated);
    EXPECT_EQ(t.UndatedOffset, c.undatedOffset);
    // The page at a year's offset begins with that year's photos, and the year ends where the next begins.
    for (const auto& y : t.Years) {
      // With the year's own count as the limit, the page has to hold photos of that year and no
      // other. This ties the offsets of GetTimeline to the order of GetPage.
      f.Offset = y.Offset;
      f.Limit = y.Count;
      for (const auto& photo : store->GetPage(ctx, f).Photos)
        EXPECT_EQ(photo.Metadata.value("captured", "").substr(0, 4), y.Year) << photo.Name;
    }
    // From here to the end no photo may have a date; 200 is more than this library holds.
    f.Offset = t.UndatedOffset;
    f.Limit = 200;
    for (const auto& photo : store->GetPage(ctx, f).Photos) EXPECT_FALSE(photo.Metadata.contains("captured"));
  }
}

// The ids are i * 7919 % 5101. The two numbers share no factor, so no id repeats and id order
// differs from the order of insertion. Years cycle by 7 and months by 9, and the seconds follow
// from the month, so there are 63 distinct dates with about 60 photos each.
TEST_F(TimelineTest, AnAlbumHoldingTheWholeLibraryListsAndCountsLikeTheLibrary) {
  // More members than an album sorted from its member list: its pages walk the date index.
  // Many photos share a date, so the ties decide most of the order.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
      "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed) "
      "SELECT printf('00000000-0000-4000-8000-%012d', (i * 7919) % 5101), '/p/' || i, '/p/' || i, 'p' || i || '.jpg',"
      " 1, 1, 'd', 'ready', '', CASE WHEN i % 4 = 0 THEN '{}' ELSE json_object('captured',"
      " printf('%04d-0%d-01T00:00:0%d', 2000 + i % 7, 1 + i % 9, i % 3)) END, 1 FROM n");
  // The members join by plain SQL, so the dates they sort by have to come from the schema itself
  // and not from a store method.
  exec(std::string("INSERT INTO album_photos(album_id, photo_id) SELECT '") + kAlbum + "', id FROM photos");
  for (const char* sort : {kSortCapturedNewest, kSortCapturedOldest}) {
    Filter library;
    library.Sort = sort;
    Filter album = library;
    album.Album = kAlbum;
    Timeline all = store->GetTimeline(ctx, library);
    Timeline members = store->GetTimeline(ctx, album);
    // Comparing the JSON covers years, counts, offsets and the undated part in one step.
    EXPECT_EQ(nlohmann::ordered_json(members), nlohmann::ordered_json(all)) << sort;
    // Each fourth i from 0 to 5100 has no date: 5100 / 4 + 1 = 1276. That leaves 3825 dated
    // photos, which is also the undated offset.
    EXPECT_EQ(all.Undated, 1276);
    for (int64_t offset : {int64_t{0}, int64_t{1000}, all.UndatedOffset - 30, all.UndatedOffset, int64_t{5090}}) {
      SCOPED_TRACE(std::string(sort) + " at " + std::to_string(offset));
      // No limit is set, so pages hold 60. Starting 30 before the undated part gives 30 photos of
      // each kind on one page, and offset 5090 leaves 11 of the 5101.
      library.Offset = album.Offset = offset;
      Page want = store->GetPage(ctx, library);
      EXPECT_EQ(names(store->GetPage(ctx, album).Photos), names(want.Photos));
      EXPECT_EQ(want.Photos.size(), std::min<size_t>(60, 5101 - offset));
    }
  }
}

TEST_F(TimelineTest, ALargeAlbumOfOneOldYearListsInDateOrderBothWays) {
  // 16,000 photos: every third one is of 2000 (few distinct dates, so ties decide most of the
  // order) and joins the album, the others are later; one in eleven has no date.
  constexpr int kPhotos = 16000;
  // The CASE tests 11 before 3, so a multiple of 33 is undated although it joins the album. The
  // dated members fall on five dates, the first of January to May. As 7919 and 16000 share no
  // factor, the ids are again distinct and shuffled.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 15999) "
      "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed) "
      "SELECT printf('00000000-0000-4000-8000-%012d', (i * 7919) % 16000), '/p/' || i, '/p/' || i, 'p' || i || '.jpg',"
      " 1, 1, 'd', 'ready', '', CASE WHEN i % 11 = 0 THEN '{}' WHEN i % 3 = 0 THEN"
      " json_object('captured', printf('2000-0%d-01T00:00:00', 1 + i % 5)) ELSE"
      " json_object('captured', printf('%04d-06-01T12:00:00', 2010 + i % 10)) END, 1 FROM n");
  // The path is /p/ followed by i, and substr counts from 1, so the number begins at position 4.
  exec(std::string("INSERT INTO album_photos(album_id, photo_id) SELECT '") + kAlbum +
       "', id FROM photos WHERE CAST(substr(path, 4) AS INTEGER) % 3 = 0");
  // The expected order, worked out here from the same formulas.
  struct Member {
    std::string captured, id, name;
  };
  std::vector<Member> dated, undated;
  // This has to mirror the SQL above: the same id formula, the same dates, and 11 tested before
  // the date is chosen. If one side changes, the other must follow.
  for (int i = 0; i < kPhotos; i += 3) {
    char id[40];
    // The id takes 36 characters and the closing zero, which fits into 40. The product stays below
    // 127 million, well within an int.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", (i * 7919) % kPhotos);
    std::string name = "p" + std::to_string(i) + ".jpg";
    if (i % 11 == 0) undated.push_back({"", id, name});
    else dated.push_back({"2000-0" + std::to_string(1 + i % 5) + "-01T00:00:00", id, name});
  }
  // Sorted once, outside the loop, because undated photos list by ascending id in both directions.
  std::sort(undated.begin(), undated.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const char* sort : {kSortCapturedNewest, kSortCapturedOldest}) {
    // Compared as strings, since == on two char pointers would compare addresses.
    const bool newest = std::string(sort) == kSortCapturedNewest;
    // Date and id turn round together: among photos of one date, newest first lists the highest id
    // first and oldest first the lowest.
    std::sort(dated.begin(), dated.end(), [&](const auto& a, const auto& b) {
      return newest ? std::tie(a.captured, a.id) > std::tie(b.captured, b.id)
                    : std::tie(a.captured, a.id) < std::tie(b.captured, b.id);
    });
    std::vector<std::string> want;
    for (const auto* list : {&dated, &undated})
      for (const auto& m : *list) want.push_back(m.name);
    // Multiples of 3 from 0 to 15999: 15999 / 3 + 1 = 5334. Of these, 485 are multiples of 33 and
    // undated, which leaves 4849 dated.
    ASSERT_EQ(want.size(), 5334u);
    Filter f;
    f.Sort = sort;
    f.Album = kAlbum;
    const auto datedCount = static_cast<int64_t>(dated.size());
    // The offsets cover the first two pages, the middle, the step from dated to undated with 30
    // photos of each on one page, and the end, where 5300 leaves 34.
    for (int64_t offset : {int64_t{0}, int64_t{60}, int64_t{2500}, datedCount - 30, datedCount, int64_t{5300}}) {
      SCOPED_TRACE(std::string(sort) + " at " + std::to_string(offset));
      f.Offset = offset;
      Page page = store->GetPage(ctx, f);
      EXPECT_EQ(page.Total, 5334);
      // The end is clamped to the list, because the last page is shorter than 60 and an iterator
      // past the end would be invalid.
      auto end = want.begin() + std::min<int64_t>(offset + 60, static_cast<int64_t>(want.size()));
      EXPECT_EQ(names(page.Photos), std::vector<std::string>(want.begin() + offset, end));
    }
    Timeline t = store->GetTimeline(ctx, f);
    // Photos outside the album date from 2010 on, so a single year shows that they are not
    // counted.
    ASSERT_EQ(t.Years.size(), 1u);
    EXPECT_EQ(t.Years[0].Count, datedCount);
    EXPECT_EQ(t.Undated, static_cast<int64_t>(undated.size()));
  }
}

TEST_F(TimelineTest, AMembersDateFollowsItsPhotoAfterItJoined) {
  std::string moved = add("moved.jpg", "2001-01-01T00:00:00");
  add("kept.jpg", "2010-05-05T05:05:05");
  // Stays out of the album. It serves the library listing further down, where it has to appear
  // between the other two.
  add("outside.jpg", "2005-05-05T05:05:05");
  // Joined through the album writer, after the photos were read.
  std::string album = store->AddToAlbum(ctx, "Trip", {ids["moved.jpg"], ids["kept.jpg"]});
  Filter f;
  f.Sort = kSortCapturedNewest;
  f.Album = album;
  EXPECT_EQ(paged(f, 1), (std::vector<std::string>{"kept.jpg", "moved.jpg"}));
  // A rescan reads a new date from the changed file.
  Photo p;
  p.ID = moved;
  p.Path = "/lib/moved.jpg";
  p.Name = "moved.jpg";
  p.Status = photo_status::Ready;
  p.Metadata = {{"captured", "2024-12-31T23:59:59"}};
  // Just the photo is saved again. The album is not touched, yet its order has to follow the new
  // date.
  store->SavePhoto(ctx, p, root.ID, "moved.jpg", "s2", "t");
  EXPECT_EQ(paged(f, 1), (std::vector<std::string>{"moved.jpg", "kept.jpg"}));
  // A date lost, then a date that is a number rather than text: the album sorts it as the
  // library does.
  exec("UPDATE photos SET metadata = '{}' WHERE id = '" + moved + "'");
  EXPECT_EQ(paged(f, 1), (std::vector<std::string>{"kept.jpg", "moved.jpg"}));
  // A metadata text that is not JSON is written, and its member has no date.
  exec("UPDATE photos SET metadata = '{broken' WHERE id = '" + moved + "'");
  // The order would not reveal this, because the photo already came last with the empty metadata
  // before. So the member's own captured column is read.
  store->withDB([&](SQLite::Database& db) {
    auto st = statement(db, "SELECT count(*) AS n FROM album_photos WHERE photo_id = ? AND captured IS NULL", moved);
    st.executeStep();
    EXPECT_EQ(st.getColumn("n").getInt(), 1);
  });
  // SQLite sorts numbers before text, so 2030 comes ahead of "2005-05-05T05:05:05" in the
  // oldest-first order, and the photo leads both lists.
  exec("UPDATE photos SET metadata = '{\"captured\":2030}' WHERE id = '" + moved + "'");
  Filter library;
  library.Sort = kSortCapturedOldest;
  f.Sort = kSortCapturedOldest;
  EXPECT_EQ(paged(f, 1), (std::vector<std::string>{"moved.jpg", "kept.jpg"}));
  EXPECT_EQ(paged(library, 60), (std::vector<std::string>{"moved.jpg", "outside.jpg", "kept.jpg"}));
  // A removed photo leaves the album with its date.
  exec("DELETE FROM photos WHERE id = '" + moved + "'");
  // The total drops together with the list, so no count may still include the removed member.
  Page page = store->GetPage(ctx, f);
  EXPECT_EQ(names(page.Photos), (std::vector<std::string>{"kept.jpg"}));
  EXPECT_EQ(page.Total, 1);
}

TEST_F(TimelineTest, ADateThatIsNoTextIsCountedOnceAndEndsTheYears) {
  add("a.jpg", "2023-05-05T05:05:05");
  std::string odd = add("odd.jpg", "2019-01-01T00:00:00");
  add("u.jpg", "");
  // The photo keeps a date, but as a number. It has to be counted among the years and not again as
  // undated, giving 2 dated, 1 undated and an undated offset of 2. Which year it is listed under
  // is left open.
  exec("UPDATE photos SET metadata = '{\"captured\":2030}' WHERE id = '" + odd + "'");
  for (const auto& sort : {kSortCapturedNewest, kSortCapturedOldest}) {
    SCOPED_TRACE(sort);
    Filter f;
    f.Sort = sort;
    Timeline t = store->GetTimeline(ctx, f);
    int64_t dated = 0;
    for (const auto& y : t.Years) dated += y.Count;
    EXPECT_EQ(dated, 2);
    EXPECT_EQ(t.Undated, 1);
    EXPECT_EQ(t.UndatedOffset, 2);
  }
}

TEST_F(TimelineTest, TimelineJSON) {
  // Fixes the key names and their order, with the year as text and the counts and offsets as
  // numbers.
  Timeline t;
  t.Years = {TimelineYear{"2024", 3, 0}};
  t.Undated = 2;
  t.UndatedOffset = 3;
  EXPECT_EQ(nlohmann::ordered_json(t).dump(),
            R"({"years":[{"year":"2024","count":3,"offset":0}],"undated":2,"undatedOffset":3})");
}

// Opens its own read-only connection, so it can look into a backup, or into a catalog the store
// has open, without changing it.
bool hasIndex(const std::string& file, const std::string& name) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT count(*) AS n FROM sqlite_master WHERE type = 'index' AND name = ?");
  st.bind(1, name);
  st.executeStep();
  return st.getColumn("n").getInt() == 1;
}

// SQLite keeps this number inside the database file, so a copy of the file brings its version
// along.
int userVersion(const std::string& file) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  return db.execAndGet("PRAGMA user_version").getInt();
}

// A catalog of the previous version with one dated and one undated photo.
void writeVersionFour(const std::string& file) {
  // The connection closes when the function returns, before the caller opens the file through the
  // store.
  SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The versions are applied in ascending order, each on top of the ones before it.
  for (int v = 1; v <= 4; ++v) db.exec(schemaStatements(v));
  // The undated photo has the lower id and is inserted first, so a listing that starts with the
  // dated one must have used the date.
  db.exec(
      "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed)"
      " VALUES('00000000-0000-4000-8000-000000000001', '/p/undated.jpg', '/p/undated.jpg', 'undated.jpg', 1, 1, 'd',"
      " 'ready', '', '{}', 2),"
      "('00000000-0000-4000-8000-000000000002', '/p/dated.jpg', '/p/dated.jpg', 'dated.jpg', 1, 1, 'd', 'ready', '',"
      " '{\"captured\":\"2015-08-01T07:00:00\",\"offset\":\"+01:00\"}', 1)");
  // Stamps the file as version 4, the number that the backup is expected to keep and the opened
  // catalog to leave behind.
  db.exec("PRAGMA user_version = 4");
}

TEST(TimelineSchemaTest, VersionFourIsBackedUpThenGetsTheDateIndexes) {
  TempDir tmp;
  std::string file = tmp / kCatalogFile;
  writeVersionFour(file);
  auto store = Store::Open(Context(), tmp.path());
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("before-schema-")) backups.push_back(e.path().string());
  ASSERT_EQ(backups.size(), 1u);
  // The name carries the version being upgraded to, 5, while the content is still version 4
  // without the index. Together they show that the copy was taken before the change.
  EXPECT_TRUE(fs::path(backups[0]).filename().string().starts_with("before-schema-5-")) << backups[0];
  EXPECT_EQ(userVersion(backups[0]), 4);
  EXPECT_FALSE(hasIndex(backups[0], "by_captured"));
  EXPECT_EQ(userVersion(file), 5);
  EXPECT_TRUE(hasIndex(file, "by_captured"));
  EXPECT_TRUE(hasIndex(file, "by_category_captured"));
  Filter f;
  f.Sort = kSortCapturedOldest;
  EXPECT_EQ(names(store->GetPage(Context(), f).Photos), (std::vector<std::string>{"dated.jpg", "undated.jpg"}));
  store->Close();
}

TEST(TimelineSchemaTest, TheUpgradeFromFourDatesTheMembersAlbumsAlreadyHave) {
  TempDir tmp;
  std::string file = tmp / kCatalogFile;
  writeVersionFour(file);
  {
    // The block closes this connection before Store::Open takes the file. The members are inserted
    // without a date, so the upgrade has to fill it in from the photos.
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec(std::string("INSERT INTO albums(id, name, name_key) VALUES('") + kAlbum + "', 'Best', 'best')");
    db.exec(std::string("INSERT INTO album_photos(album_id, photo_id) VALUES('") + kAlbum +
            "', '00000000-0000-4000-8000-000000000001'), ('" + kAlbum + "', '00000000-0000-4000-8000-000000000002')");
  }
  auto store = Store::Open(Context(), tmp.path());
  std::map<std::string, std::string> captured;
  store->withDB([&](SQLite::Database& db) {
    // ifnull turns a missing date into the word none, so that NULL can be compared as plain text
    // in the map.
    SQLite::Statement st(db, "SELECT photo_id, ifnull(captured, 'none') AS captured FROM album_photos");
    while (st.executeStep()) captured[st.getColumn("photo_id").getString()] = st.getColumn("captured").getString();
  });
  EXPECT_EQ(captured,
            (std::map<std::string, std::string>{{"00000000-0000-4000-8000-000000000001", "none"},
                                                {"00000000-0000-4000-8000-000000000002", "2015-08-01T07:00:00"}}));
  Filter f;
  f.Sort = kSortCapturedNewest;
  f.Album = kAlbum;
  EXPECT_EQ(names(store->GetPage(Context(), f).Photos), (std::vector<std::string>{"dated.jpg", "undated.jpg"}));
  store->Close();
}

TEST(TimelineSchemaTest, AVersionFiveBackupIsRestoredWithItsDates) {
  TempDir data, other;
  Context ctx;
  {
    // Leaves an empty catalog in place for the restore to replace, and closes it before
    // RestoreBackup works on that directory.
    auto live = Store::Open(ctx, data.path());
    live->Close();
  }
  std::string backup = other / "five.sqlite3";
  {
    // The backup comes from a second catalog in its own directory, so its photo is unknown to the
    // first one.
    auto source = Store::Open(ctx, other.path());
    source->withDB([](SQLite::Database& db) {
      db.exec(
          "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, processed)"
          " VALUES('00000000-0000-4000-8000-000000000003', '/p/x.jpg', '/p/x.jpg', 'x.jpg', 1, 1, 'd', 'ready', '',"
          " '{\"captured\":\"2012-02-02T02:02:02\"}', 1)");
    });
    source->Backup(ctx, backup);
    source->Close();
  }
  // Secures the premise: with a backup of an older version, this would test an upgrade and not a
  // restore at the same version.
  ASSERT_EQ(userVersion(backup), 5);
  RestoreBackup(ctx, data.path(), backup);
  auto store = Store::Open(ctx, data.path());
  Filter f;
  f.Sort = kSortCapturedNewest;
  // The catalog in data held no photos, so the year 2012 can come from nowhere but the backup.
  Timeline t = store->GetTimeline(ctx, f);
  ASSERT_EQ(t.Years.size(), 1u);
  EXPECT_EQ(t.Years[0].Year, "2012");
  EXPECT_TRUE(hasIndex(data / kCatalogFile, "by_captured"));
  store->Close();
}

}  // namespace
}  // namespace ondalux::catalog
