/*
 * Checks which photos, totals and orders the store returns for a Filter. Most tests write rows
 * through SavePhoto and plain SQL, then read them back with GetPage, in places also with Selection
 * or PhotosByID, and compare names because the ids are random. The processed number handed to add
 * takes the place of the reading time, so a test decides what counts as recent. Two tests look at
 * no rows: one inspects the SQL and arguments that filterSQL builds, the other the JSON form of
 * Filter and Page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "catalog/store_db.h"
#include "catalog_fixture.h"
#include "common/util.h"
#include "test_util.h"

namespace ondalux::catalog {
namespace {

// Keeps the order of the result, for tests where the order is what is checked.
std::vector<std::string> names(const std::vector<Photo>& photos) {
  std::vector<std::string> out;
  for (const auto& p : photos) out.push_back(p.Name);
  return out;
}

std::set<std::string> nameSet(const std::vector<Photo>& photos) {
  auto n = names(photos);
  return {n.begin(), n.end()};
}

// A filter with only the fields SET assigns.
template <class Set>
Filter F(Set set) {
  Filter f;
  set(f);
  return f;
}

// Adds one category, Dogs, to the rooted catalog. Its id is known only after SetUp, so categorized
// photos and filters on catID have to be made inside a test body.
class FiltersTest : public RootedCatalogTest {
protected:
  void SetUp() override {
    RootedCatalogTest::SetUp();
    catID = addCategory("Dogs");
  }

  // A photo read at PROCESSED with an optional category and distance.
  std::string add(const std::string& name, int64_t processed, bool categorized = false,
                  std::optional<double> distance = std::nullopt) {
    Photo p;
    p.ID = common::newID();
    p.Path = "/lib/" + name;
    p.Name = name;
    p.Status = photo_status::Ready;
    store->SavePhoto(ctx, p, root.ID, name, "s", "t");
    // Only the given parts go into the SET list, so a photo without a distance keeps what
    // SavePhoto stored instead of getting 0. For example add("b.jpg", 3, false, 0.5) gives
    // "processed = 3, distance = 0.500000".
    std::string set = "processed = " + std::to_string(processed);
    if (categorized) set += ", category_id = '" + catID + "'";
    if (distance) set += ", distance = " + std::to_string(*distance);
    // Runs after SavePhoto because it changes the row that call created.
    exec("UPDATE photos SET " + set + " WHERE id = '" + p.ID + "'");
    return p.ID;
  }

  // Both values go into the SQL text as they are, so NAME must not hold a single quote.
  void tag(const std::string& id, const std::string& name) {
    exec("INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES('" + id + "', 'scene', '" + name +
         "', 1, '', '')");
  }

  std::string catID;
};

TEST_F(FiltersTest, PageLimitsAndOffsets) {
  // 205 photos are five more than the largest page, so the cap of 200 shows. The newest is
  // p204.jpg and the oldest p0.jpg.
  for (int i = 0; i < 205; ++i) add("p" + std::to_string(i) + ".jpg", i);
  struct Case {
    int64_t limit, offset;
    size_t want;
    std::string first;
  };
  // A limit of 0 or below means the default of 60, and 1000 is cut to 200. A negative offset
  // counts as 0. Offset 200 leaves p4 down to p0, five photos, and offset 205 lies just past the
  // end.
  for (Case c :
       {Case{0, 0, 60, "p204.jpg"}, Case{-5, 0, 60, "p204.jpg"}, Case{1000, 0, 200, "p204.jpg"},
        Case{10, -3, 10, "p204.jpg"}, Case{10, 200, 5, "p4.jpg"}, Case{1, 204, 1, "p0.jpg"}, Case{10, 205, 0, ""}}) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    Filter f;
    f.Limit = c.limit;
    f.Offset = c.offset;
    Page page = store->GetPage(ctx, f);
    // The total counts all matches, whatever the page holds, even when the page is empty.
    EXPECT_EQ(page.Total, 205);
    ASSERT_EQ(page.Photos.size(), c.want);
    if (c.want) {
      EXPECT_EQ(page.Photos[0].Name, c.first);
    }
  }
}

TEST_F(FiltersTest, ThreeOrders) {
  add("b.jpg", 3, false, 0.5);
  add("A.jpg", 1, false, std::nullopt);
  add("c.jpg", 2, false, 0.1);
  // Same processed time: the id decides.
  std::string x = add("x.jpg", 9);
  std::string y = add("y.jpg", 9);
  // Ids are random, so the expected order of the tie is worked out here: the smaller id comes
  // first.
  std::string tieFirst = std::min(x, y) == x ? "x.jpg" : "y.jpg";
  std::string tieSecond = tieFirst == "x.jpg" ? "y.jpg" : "x.jpg";
  struct Case {
    std::string sort;
    std::vector<std::string> want;
  };
  // An empty sort gives the same order as "recent": processed 9, 9, 3, 2, 1.
  for (const Case& c : {Case{"name", {"A.jpg", "b.jpg", "c.jpg", "x.jpg", "y.jpg"}},
                        Case{"recent", {tieFirst, tieSecond, "b.jpg", "c.jpg", "A.jpg"}},
                        Case{"", {tieFirst, tieSecond, "b.jpg", "c.jpg", "A.jpg"}}}) {
    Filter f;
    f.Sort = c.sort;
    EXPECT_EQ(names(store->GetPage(ctx, f).Photos), c.want) << c.sort;
  }
  // Distance sorts upward, 0.1 before 0.5. The order among photos without one is not fixed by this
  // test, so they are compared as a set.
  Filter f;
  f.Sort = "distance";
  auto got = names(store->GetPage(ctx, f).Photos);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "c.jpg");
  EXPECT_EQ(got[1], "b.jpg");
  // The three without a distance come last.
  EXPECT_EQ(std::set<std::string>(got.begin() + 2, got.end()), (std::set<std::string>{"A.jpg", "x.jpg", "y.jpg"}));
}

TEST_F(FiltersTest, CategoryAlbumAndNameClauses) {
  std::string dog = add("IMG_0001.JPG", 1, true);
  add("img_0002.jpg", 2);
  add("ÉTÉ.jpg", 3);
  add("été.jpg", 4);
  exec("INSERT INTO albums(id, name, name_key) VALUES('00000000-0000-4000-8000-0000000000aa', 'A', 'a')");
  exec("INSERT INTO album_photos(album_id, photo_id) VALUES('00000000-0000-4000-8000-0000000000aa', '" + dog + "')");
  struct Case {
    const char* label;
    Filter filter;
    std::set<std::string> want;
  };
  // Name search ignores case for ASCII letters only: "img" finds IMG_0001.JPG, while "ÉT" does not
  // find été.jpg because É and é are different characters to it. Clauses combine with AND, as the
  // last case shows.
  std::vector<Case> cases = {
      {"uncategorized", F([&](Filter& f) { f.Category = kUncategorized; }), {"img_0002.jpg", "ÉTÉ.jpg", "été.jpg"}},
      {"category id", F([&](Filter& f) { f.Category = catID; }), {"IMG_0001.JPG"}},
      {"album", F([&](Filter& f) { f.Album = "00000000-0000-4000-8000-0000000000aa"; }), {"IMG_0001.JPG"}},
      {"name ascii", F([&](Filter& f) { f.Name = "img"; }), {"IMG_0001.JPG", "img_0002.jpg"}},
      {"name non-ascii capital", F([&](Filter& f) { f.Name = "ÉT"; }), {"ÉTÉ.jpg"}},
      {"name non-ascii small", F([&](Filter& f) { f.Name = "été"; }), {"été.jpg"}},
      {"name and category",
       F([&](Filter& f) {
         f.Category = kUncategorized;
         f.Name = "IMG";
       }),
       {"img_0002.jpg"}},
  };
  for (const auto& c : cases) {
    Page page = store->GetPage(ctx, c.filter);
    EXPECT_EQ(nameSet(page.Photos), c.want) << c.label;
    EXPECT_EQ(page.Total, static_cast<int64_t>(c.want.size())) << c.label;
    // Selection must pick the same photos as the page for the same filter. All sets here are far
    // below the page size of 60, so the two can be compared directly.
    EXPECT_EQ(nameSet(store->Selection(ctx, c.filter)), c.want) << c.label;
  }
}

TEST_F(FiltersTest, TagListRules) {
  std::string both = add("both.jpg", 1);
  std::string dog = add("dog.jpg", 2);
  std::string cat = add("cat.jpg", 3);
  add("none.jpg", 4);
  tag(both, "dog");
  tag(both, "cat");
  tag(dog, "dog");
  tag(dog, "dog");  // two boxes of one label still count once
  tag(cat, "cat");
  // The 32 empty strings use up the places that are looked at although they select nothing. The
  // filter is left without a tag and matches every photo.
  std::vector<std::string> padded(32, "");
  padded.push_back("dog");  // entry 33 is never looked at
  struct Case {
    const char* label;
    std::vector<std::string> tags;
    bool all;
    std::set<std::string> want;
  };
  // Empty entries and repeats drop out before tags are counted, so {"dog", "", "dog", "cat"} asks
  // for two tags. Were the repeat counted, three would be needed and both.jpg, with two, could not
  // match. A list of only empty entries does not filter, but an unknown tag matches nothing.
  std::vector<Case> cases = {
      {"all of dog, cat", {"dog", "", "dog", "cat"}, true, {"both.jpg"}},
      {"any of dog, cat", {"dog", "", "dog", "cat"}, false, {"both.jpg", "dog.jpg", "cat.jpg"}},
      {"repeated dog counts once", {"dog", "dog"}, true, {"both.jpg", "dog.jpg"}},
      {"only empty entries", {"", ""}, true, {"both.jpg", "dog.jpg", "cat.jpg", "none.jpg"}},
      {"33rd entry ignored", padded, true, {"both.jpg", "dog.jpg", "cat.jpg", "none.jpg"}},
      {"unknown tag", {"bird"}, false, {}},
  };
  for (const auto& c : cases) {
    Filter f;
    f.Tags = c.tags;
    f.AllTags = c.all;
    EXPECT_EQ(nameSet(store->GetPage(ctx, f).Photos), c.want) << c.label;
  }
}

TEST_F(FiltersTest, RunClauses) {
  std::string a = add("a.jpg", 1);
  std::string b = add("b.jpg", 2);
  std::string c = add("c.jpg", 3);
  exec("INSERT INTO jobs(id, kind, target, state, started) VALUES('run1', 'categorize', '', 'completed', 1)");
  exec(
      "INSERT INTO categorize_runs(job_id, space, model, rule_revision, rule_count, workers, roots, sources, warnings, "
      "started) VALUES('run1', 's', 'm', 1, 1, 1, '[]', '[]', '[]', 1)");
  // Item 4 has no photo, so it adds nothing to a result: category k1 finds only a.jpg although two
  // items carry it.
  exec(
      "INSERT INTO categorize_items(job_id, seq, path, name, root_ids, existing_id, photo_id, state, category_id) VALUES"
      "('run1', 1, '/a', 'a', '', '', '" +
      a +
      "', 'categorized', 'k1'),"
      "('run1', 2, '/b', 'b', '', '', '" +
      b +
      "', 'failed', ''),"
      "('run1', 3, '/c', 'c', '', '', '" +
      c +
      "', 'unmatched', ''),"
      "('run1', 4, '/d', 'd', '', '', NULL, 'categorized', 'k1')");
  struct Case {
    const char* label;
    Filter filter;
    std::set<std::string> want;
  };
  // "exportable" takes the categorized and the unmatched item and leaves the failed one out. An
  // outcome or run category without a run id matches nothing; it is not ignored.
  std::vector<Case> cases = {
      {"whole run", F([&](Filter& f) { f.RunID = "run1"; }), {"a.jpg", "b.jpg", "c.jpg"}},
      {"exportable",
       F([&](Filter& f) {
         f.RunID = "run1";
         f.Outcome = "exportable";
       }),
       {"a.jpg", "c.jpg"}},
      {"failed",
       F([&](Filter& f) {
         f.RunID = "run1";
         f.Outcome = "failed";
       }),
       {"b.jpg"}},
      {"run category",
       F([&](Filter& f) {
         f.RunID = "run1";
         f.RunCategory = "k1";
       }),
       {"a.jpg"}},
      {"other run", F([&](Filter& f) { f.RunID = "run2"; }), {}},
      {"outcome without run", F([&](Filter& f) { f.Outcome = "failed"; }), {}},
      {"run category without run", F([&](Filter& f) { f.RunCategory = "k1"; }), {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(nameSet(store->GetPage(ctx, cs.filter).Photos), cs.want) << cs.label;
}

TEST_F(FiltersTest, ConditionBindsEveryValue) {
  Filter f;
  // The quote would show up in the SQL text if the value were pasted in instead of bound.
  f.Category = "c'1";
  f.Album = "a";
  f.Name = "n";
  f.Tags = {"t1", "t2"};
  f.AllTags = true;
  f.RunID = "r";
  f.Outcome = "failed";
  f.RunCategory = "k";
  Condition c = filterSQL(f);
  EXPECT_TRUE(c.SQL.starts_with(" WHERE 1"));
  EXPECT_EQ(std::count(c.SQL.begin(), c.SQL.end(), '?'), static_cast<long>(c.Args.size()));
  EXPECT_EQ(c.SQL.find("c'1"), std::string::npos);
  // Six single fields, two tags and one number make nine. The number comes last and is 2, the
  // count of tags a photo must have when AllTags is set.
  ASSERT_EQ(c.Args.size(), 9u);
  EXPECT_EQ(std::get<std::string>(c.Args[0]), "c'1");
  EXPECT_EQ(std::get<std::string>(c.Args[3]), "r");
  EXPECT_EQ(std::get<int64_t>(c.Args[8]), 2);
}

TEST_F(FiltersTest, PhotosByIDValidation) {
  std::string a = add("a.jpg", 1);
  std::string b = add("b.jpg", 2);
  std::vector<std::string> tooMany;
  for (int i = 0; i < 20001; ++i) tooMany.push_back(common::newID());
  std::string upper = a;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // No ids, one more than the limit of 20000, a repeated id, an id in capitals and a text that is
  // no id all give the same error.
  for (const auto& ids : std::vector<std::vector<std::string>>{{}, tooMany, {a, a}, {upper}, {"nope"}}) {
    EXPECT_EQ(errorOf([&] { store->PhotosByID(ctx, ids); }), kInvalidSelection) << ids.size();
  }
  // 19998 unknown ids plus two real ones make exactly 20000, which is still accepted. Ids without
  // a photo are left out of the result without an error.
  std::vector<std::string> ok(tooMany.begin(), tooMany.begin() + 19998);
  ok.push_back(a);
  ok.push_back(b);
  EXPECT_EQ(nameSet(store->PhotosByID(ctx, ok)), (std::set<std::string>{"a.jpg", "b.jpg"}));
}

TEST_F(FiltersTest, FilterJSON) {
  // 7.0 is taken as the whole number 7, and a null album reads as an empty one.
  auto f = nlohmann::ordered_json::parse(R"({"category":"uncategorized","tags":["a"],"allTags":true,"sort":"name",
      "offset":3,"limit":7.0,"runId":"r","outcome":"failed","runCategory":"k","album":null})")
               .get<Filter>();
  EXPECT_EQ(f.Category, kUncategorized);
  EXPECT_EQ(f.Tags, std::vector<std::string>{"a"});
  EXPECT_TRUE(f.AllTags);
  EXPECT_EQ(f.Offset, 3);
  EXPECT_EQ(f.Limit, 7);
  EXPECT_EQ(f.RunID, "r");
  EXPECT_EQ(f.Album, "");
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"tags":"dog"})").get<Filter>(), common::Error);
  // Missing keys keep the defaults. The limit of 0 then means a page of 60, as
  // PageLimitsAndOffsets shows.
  Filter empty = nlohmann::ordered_json::object().get<Filter>();
  EXPECT_EQ(empty.Limit, 0);
  EXPECT_FALSE(empty.AllTags);
  nlohmann::ordered_json page = Page{{}, 4};
  // A page without photos must still carry a list, not null.
  EXPECT_TRUE(page["photos"].is_array());
  EXPECT_EQ(page["total"], 4);
}

}  // namespace
}  // namespace ondalux::catalog
