/*
 * Tests how the store keeps its list of categories: saving, deleting, resetting, ordering,
 * importing and exporting them, along with their example images. Each test starts from a new
 * catalog, which already holds 35 default categories at positions 0 to 34, so expected sizes and
 * positions are counted from there. Several refused calls are followed by a second reading of the
 * list, to see that nothing was changed. Direct SQL checks columns such as position and name_key,
 * and the state of photos.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog/definitions.h"
#include "catalog_fixture.h"

namespace ondalux::catalog {
namespace {

class CategoriesTest : public CatalogTest {
protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : store->Categories(ctx)) out.push_back(c.Name);
    return out;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& c : store->Categories(ctx)) out.push_back(c.ID);
    return out;
  }
  // Valid as it stands and without an ID, so SaveCategory creates it; a test then changes the
  // fields it is about.
  Category category(const std::string& name, const std::string& query = "a description") {
    Category c;
    c.Name = name;
    c.Query = query;
    c.CLIP = 1.3;
    c.SigLIP = 1.369;
    return c;
  }
  void assignTo(const std::string& photo, const std::string& categoryID, bool manual) {
    Assignment a;
    a.Category = categoryID;
    a.Manual = manual;
    // Only an automatic assignment carries a distance and a space here. The comma keeps both
    // assignments under the if.
    if (!manual) a.Distance = 1.1, a.Space = "clip-space";
    store->Assign(ctx, photo, a, false);
  }
};

TEST_F(CategoriesTest, NewCatalogStartsWithTheDefaults) {
  auto cats = store->Categories(ctx);
  ASSERT_EQ(cats.size(), 35u);
  EXPECT_EQ(cats.front().Name, "cats");
  EXPECT_EQ(cats.back().Name, "screenshots");
  EXPECT_EQ(cats[25].Name, "events");
  EXPECT_EQ(cats[25].CLIP, 1.35);
  EXPECT_EQ(cats[25].SigLIP, 1.404);
  auto defaults = parseDefinitions(kDefaultDefinitions, false);
  for (size_t i = 0; i < cats.size(); ++i) {
    EXPECT_EQ(cats[i].Name, defaults[i].Name);
    EXPECT_EQ(cats[i].Query, defaults[i].Query);
    EXPECT_EQ(cats[i].Count, 0);
    EXPECT_TRUE(cats[i].Examples.empty());
  }
  EXPECT_EQ(count("SELECT count(*) FROM categories WHERE position BETWEEN 0 AND 34"), 35);
  EXPECT_EQ(count("SELECT count(*) FROM categories WHERE name_key = 'events' AND position = 25"), 1);
}

TEST_F(CategoriesTest, SaveCreatesUpdatesAndRefuses) {
  std::string id = store->SaveCategory(ctx, category("  Beach\u00a0", " sand and sea "));
  EXPECT_TRUE(common::ValidID(id));
  auto cats = store->Categories(ctx);
  ASSERT_EQ(cats.size(), 36u);
  EXPECT_EQ(cats.back().ID, id);
  EXPECT_EQ(cats.back().Name, "Beach");
  EXPECT_EQ(cats.back().Query, "sand and sea");
  // The defaults end at 34, so a new category goes to 35; the edit below must leave it there.
  EXPECT_EQ(count("SELECT position FROM categories WHERE id = '" + id + "'"), 35);

  Category edit = category("Seaside", "waves");
  edit.ID = id;
  edit.CLIP = 0.9;
  edit.SigLIP = 2;
  edit.Count = 99;  // ignored
  EXPECT_EQ(store->SaveCategory(ctx, edit), id);
  cats = store->Categories(ctx);
  EXPECT_EQ(cats.back().Name, "Seaside");
  EXPECT_EQ(cats.back().CLIP, 0.9);
  EXPECT_EQ(cats.back().SigLIP, 2);
  EXPECT_EQ(cats.back().Count, 0);
  EXPECT_EQ(count("SELECT position FROM categories WHERE id = '" + id + "'"), 35);

  Category gone = category("Elsewhere");
  gone.ID = common::newID();
  Category bad = category("a/b");
  Category tooFar = category("far");
  // A distance of exactly 2 was accepted above, so 2.01 is just past the limit.
  tooFar.SigLIP = 2.01;
  // The last case passes the validation and is stopped by the database: CATS and the default cats
  // give the same name_key.
  struct Case {
    const char* why;
    Category c;
    std::string message;
  } cases[] = {
      {"unknown id", gone, kEntryGone},
      {"bad name", bad, kInvalidCategory},
      {"reserved word", category("UNCATEGORIZED"), kInvalidCategory},
      {"blank query", category("x", " \t "), kInvalidCategory},
      {"distance", tooFar, kInvalidCategory},
      {"name taken in other case", category("CATS"), "UNIQUE constraint failed: categories.name_key"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { store->SaveCategory(ctx, c.c); }), c.message) << c.why;
  EXPECT_EQ(store->Categories(ctx).size(), 36u);
}

TEST_F(CategoriesTest, DeleteClearsAssignmentsAndExamples) {
  auto cats = store->Categories(ctx);
  std::string cat = cats[0].ID, other = cats[1].ID;
  std::string manual = addPhoto(), automatic = addPhoto(), elsewhere = addPhoto();
  assignTo(manual, cat, true);
  assignTo(automatic, cat, false);
  assignTo(elsewhere, other, false);
  store->AddExample(ctx, cat, "cat.jpg", "bytes");
  EXPECT_EQ(store->Categories(ctx)[0].Count, 2);

  store->DeleteCategory(ctx, cat);
  EXPECT_EQ(store->Categories(ctx).size(), 34u);
  // Both photos have to be fully unassigned, with the manual mark, the distance and the space
  // cleared, not just the category. The third photo, in another category, must keep its own.
  EXPECT_EQ(count("SELECT count(*) FROM photos WHERE category_id IS NULL AND manual = 0 AND distance IS NULL"
                  " AND assigned_space = ''"),
            2);
  EXPECT_EQ(count("SELECT count(*) FROM photos WHERE id = '" + elsewhere + "' AND category_id = '" + other +
                  "' AND distance IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM examples"), 0);
  EXPECT_EQ(errorOf([&] { store->DeleteCategory(ctx, cat); }), kEntryGone);
  EXPECT_EQ(store->Categories(ctx).size(), 34u);
}

TEST_F(CategoriesTest, ResetRestoresDefaultsWithFreshIDs) {
  auto before = ids();
  std::string photo = addPhoto();
  assignTo(photo, before[3], true);
  store->AddExample(ctx, before[3], "car.jpg", "bytes");
  // Changes the list in both directions, with one category added and one default deleted, so that
  // the reset has to remove as well as restore.
  store->SaveCategory(ctx, category("extra"));
  store->DeleteCategory(ctx, before[0]);

  store->ResetCategories(ctx);
  auto cats = store->Categories(ctx);
  ASSERT_EQ(cats.size(), 35u);
  EXPECT_EQ(cats.front().Name, "cats");
  for (const auto& c : cats) EXPECT_EQ(std::find(before.begin(), before.end(), c.ID), before.end());
  EXPECT_EQ(count("SELECT count(*) FROM photos WHERE category_id IS NULL AND manual = 0"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM examples"), 0);
}

TEST_F(CategoriesTest, Reorder) {
  auto order = ids();
  std::reverse(order.begin(), order.end());
  store->Reorder(ctx, order);
  EXPECT_EQ(ids(), order);
  EXPECT_EQ(names().front(), "screenshots");

  // The repeated and unknown lists keep 35 entries, so comparing lengths can't catch them; of
  // these three only the missing one is shorter.
  auto repeated = order;
  repeated[5] = repeated[4];
  auto missing = order;
  missing.pop_back();
  auto unknown = order;
  unknown[7] = common::newID();
  struct Case {
    const char* why;
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {"repeated", repeated, kCategoryRepeated},
      {"missing", missing, kCategoryListChanged},
      {"unknown", unknown, kEntryGone},
      {"empty", {}, kCategoryListChanged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { store->Reorder(ctx, c.ids); }), c.message) << c.why;
    EXPECT_EQ(ids(), order) << c.why;
  }
}

TEST_F(CategoriesTest, ImportAppendsOnlyNewNames) {
  // Both names are among the defaults, CATS by ignoring case, so nothing is added and the old
  // query stays.
  std::string existing =
      "categories:\n  - name: CATS\n    query: x\n    maxDistance: 1.3\n"
      "  - name: food\n    query: y\n    maxDistance: 1.3\n";
  EXPECT_EQ(store->ImportCategories(ctx, existing, false), 0);
  EXPECT_EQ(store->Categories(ctx)[0].Query, "a photo of a cat, kitten, or feline");

  std::string mixed =
      "categories:\n  - name: zebras\n    query: stripes\n    maxDistance: 1.404\n"
      "  - name: Cats\n    query: x\n    maxDistance: 1.3\n"
      "  - name: owls\n    query: birds\n    maxDistance: 1.2\n";
  // With true, maxDistance is read as the SigLIP distance, while CLIP comes out as 1.3. Cats is
  // skipped without leaving a gap, so zebras and owls take places 35 and 36.
  EXPECT_EQ(store->ImportCategories(ctx, mixed, true), 2);
  auto cats = store->Categories(ctx);
  ASSERT_EQ(cats.size(), 37u);
  EXPECT_EQ(cats[35].Name, "zebras");
  EXPECT_EQ(cats[35].SigLIP, 1.404);
  EXPECT_EQ(cats[35].CLIP, 1.3);
  EXPECT_EQ(cats[36].Name, "owls");

  // A text that fails to read leaves the list as it was.
  std::string broken =
      "categories:\n  - name: new\n    query: x\n    maxDistance: 1.3\n"
      "  - name: NUL\n    query: y\n    maxDistance: 1.3\n";
  // The first entry is valid, so saving entry by entry would have left 38 categories.
  EXPECT_EQ(errorOf([&] { store->ImportCategories(ctx, broken, false); }), "invalid or duplicated category \"NUL\"");
  EXPECT_EQ(store->Categories(ctx).size(), 37u);

  // ids() is evaluated once before the loop, so deleting inside it doesn't disturb the iteration.
  // With the list empty, Cats is new too and positions start again at 0.
  for (const auto& id : ids()) store->DeleteCategory(ctx, id);
  EXPECT_EQ(store->ImportCategories(ctx, mixed, false), 3);
  EXPECT_EQ(text("SELECT group_concat(name || ':' || position, ',') FROM (SELECT * FROM categories ORDER BY position)"),
            "zebras:0,Cats:1,owls:2");
}

TEST_F(CategoriesTest, ExamplesAreLimitedToTen) {
  std::string cat = ids()[2];
  std::vector<std::string> added;
  for (int i = 0; i < 10; ++i) {
    std::string data = "image " + std::to_string(i);
    data += '\0';  // stored as bytes, not text
    added.push_back(store->AddExample(ctx, cat, "photo" + std::to_string(i) + ".jpg", data));
  }
  // A full category answers with kEntryGone, while an unknown one below has its own message.
  EXPECT_EQ(errorOf([&] { store->AddExample(ctx, cat, "eleventh.jpg", "x"); }), kEntryGone);
  auto examples = store->Examples(ctx, cat);
  ASSERT_EQ(examples.size(), 10u);
  for (size_t i = 0; i < examples.size(); ++i) {
    EXPECT_EQ(examples[i].ID, added[i]);
    EXPECT_EQ(examples[i].Name, "photo" + std::to_string(i) + ".jpg");
    // The last byte is built with a count, because appending the literal "\0" would add nothing.
    EXPECT_EQ(examples[i].Data, "image " + std::to_string(i) + std::string(1, '\0'));
  }
  auto listed = store->Categories(ctx)[2].Examples;
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed[9].ID, added[9]);
  EXPECT_TRUE(listed[9].Data.empty());

  store->RemoveExample(ctx, added[0]);
  EXPECT_EQ(errorOf([&] { store->RemoveExample(ctx, added[0]); }), kEntryGone);
  // Removing one example made room for one more. The new one goes to the end, and empty data is
  // accepted.
  store->AddExample(ctx, cat, "again.jpg", "");
  examples = store->Examples(ctx, cat);
  ASSERT_EQ(examples.size(), 10u);
  EXPECT_EQ(examples.back().Name, "again.jpg");
  EXPECT_EQ(examples.back().Data, "");

  EXPECT_EQ(errorOf([&] { store->AddExample(ctx, common::newID(), "x.jpg", "x"); }), "category no longer exists");
  EXPECT_TRUE(store->Examples(ctx, common::newID()).empty());
}

TEST_F(CategoriesTest, ExportReadsBackAsTheSameList) {
  // Both texts hold characters that the format could take for its own: quotes, #, a colon, a dash
  // and a line break.
  Category odd = category("Quotes 'and' #more - x", "line\nbreak: and # hash");
  // As a double this is 0.30000000000000004, so an export that rounded it to 0.3 would fail the
  // exact comparison.
  odd.CLIP = 0.1 + 0.2;
  odd.SigLIP = 1.9;
  store->SaveCategory(ctx, odd);
  auto cats = store->Categories(ctx);
  // An export carries one distance per category, chosen by the flag, so only that one is compared
  // in each pass.
  for (bool siglip : {false, true}) {
    auto back = parseDefinitions(store->ExportCategories(ctx, siglip), siglip);
    ASSERT_EQ(back.size(), cats.size());
    for (size_t i = 0; i < cats.size(); ++i) {
      EXPECT_EQ(back[i].Name, cats[i].Name);
      EXPECT_EQ(back[i].Query, cats[i].Query);
      EXPECT_EQ(siglip ? back[i].SigLIP : back[i].CLIP, siglip ? cats[i].SigLIP : cats[i].CLIP);
    }
  }
}

}  // namespace
}  // namespace ondalux::catalog
