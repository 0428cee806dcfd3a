/*
 * Checks decisions about groups of duplicate photos, which are stored under a key computed from
 * the members' ids and file digests. A caller computes the key, then passes it back with the ids,
 * an action and possibly a keeper, and the store accepts the decision only if the key still fits
 * those photos as they are now. The tests cover what the key depends on, how decisions are
 * replaced, undone and refused, and what remains after a file changes or a photo is deleted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_fixture.h"

namespace ondalux::catalog {
namespace {

class DuplicateReviewsTest : public CatalogTest {
protected:
  void SetUp() override {
    CatalogTest::SetUp();
    p1 = addPhoto("one.jpg");
    p2 = addPhoto("two.jpg");
    p3 = addPhoto("three.jpg");
  }

  // Reads the digests from the database at the time of the call, so the same ids give another key
  // after setDigest. Tests that need the earlier key must save it first.
  std::string keyOf(std::vector<std::string> ids) {
    std::vector<DuplicateMember> members;
    for (const auto& id : ids) members.push_back({id, text("SELECT digest FROM photos WHERE id = '" + id + "'")});
    return DuplicateKey(members);
  }

  // Imitates a file whose content changed by altering just the stored digest; the photo keeps its
  // id.
  void setDigest(const std::string& id, const std::string& digest) {
    store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "UPDATE photos SET digest = ? WHERE id = ?");
      st.bind(1, digest);
      st.bind(2, id);
      st.exec();
    });
  }

  std::string p1, p2, p3;
};

TEST(DuplicateKeyTest, BindsTheExactMembersAndContentsWhateverTheirOrder) {
  const std::string key = DuplicateKey({{"a", "d1"}, {"b", "d2"}, {"c", "d3"}});
  // The key is 64 lowercase hexadecimal digits, and giving the members in another order must not
  // alter it.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(DuplicateKey({{"c", "d3"}, {"a", "d1"}, {"b", "d2"}}), key);
  struct Case {
    const char* name;
    std::vector<DuplicateMember> members;
  };
  // Each row differs from the first group in one respect. In the last one, id "c" with digest "d3"
  // becomes "cd" with "3"; both would read "cd3" if the two fields were simply joined.
  const Case others[] = {
      {"a member's file changed", {{"a", "d1"}, {"b", "dX"}, {"c", "d3"}}},
      {"a member left", {{"a", "d1"}, {"b", "d2"}}},
      {"a member joined", {{"a", "d1"}, {"b", "d2"}, {"c", "d3"}, {"e", "d4"}}},
      {"digests swapped between members", {{"a", "d2"}, {"b", "d1"}, {"c", "d3"}}},
      // The separators keep a byte moved between id and digest from giving the same key.
      {"boundary moved", {{"a", "d1"}, {"b", "d2"}, {"cd", "3"}}},
  };
  for (const auto& c : others) EXPECT_NE(DuplicateKey(c.members), key) << c.name;
}

TEST_F(DuplicateReviewsTest, DecisionsAreStoredReplacedAndUndoneUnderTheirKey) {
  const std::string key = keyOf({p1, p2});
  EXPECT_TRUE(store->DuplicateReviews(ctx).empty());
  // The ids are given in the reverse of the order used for the key, which must make no difference.
  store->ReviewDuplicate(ctx, key, {p2, p1}, "keep", p2);
  auto reviews = store->DuplicateReviews(ctx);
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[key].Action, "keep");
  EXPECT_EQ(reviews[key].Keeper, p2);
  EXPECT_EQ(nlohmann::ordered_json(reviews[key]), (nlohmann::ordered_json{{"action", "keep"}, {"keeper", p2}}));

  // A second decision under the same key replaces the first, keeper included: one review remains,
  // its JSON has no keeper field, and the column holds NULL.
  store->ReviewDuplicate(ctx, key, {p1, p2}, "dismiss", "");
  reviews = store->DuplicateReviews(ctx);
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json(reviews[key]), (nlohmann::ordered_json{{"action", "dismiss"}}));
  EXPECT_EQ(count("SELECT count(*) FROM duplicate_reviews WHERE keeper IS NULL"), 1);

  store->UndoDuplicate(ctx, key);
  EXPECT_TRUE(store->DuplicateReviews(ctx).empty());
  store->UndoDuplicate(ctx, key);  // nothing stored: no error
  store->UndoDuplicate(ctx, "not a key");
}

TEST_F(DuplicateReviewsTest, BadRequestsAreRefusedAndChangeNothing) {
  const std::string key = keyOf({p1, p2});
  // This stored decision is the control value. After each refused request it must still be the
  // single review, with p1 as its keeper.
  store->ReviewDuplicate(ctx, key, {p1, p2}, "keep", p1);
  const std::string gone = common::newID();
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> ids;
    std::string action, keeper;
    const char* message;
  };
  // The expected messages also show which check speaks first. The row without photos carries a key
  // that does not fit an empty list, yet it is answered with kChooseKeeper, so the size of the
  // group is judged before the key. The repeated id likewise reports a bad selection and not
  // kPhotosChanged. The single photo comes with its own matching key, which leaves the group size
  // as the fault.
  const Case cases[] = {
      {"keeper outside the group", key, {p1, p2}, "keep", p3, kChooseKeeper},
      {"keep without a keeper", key, {p1, p2}, "keep", "", kChooseKeeper},
      {"dismiss with a keeper", key, {p1, p2}, "dismiss", p1, kChooseKeeper},
      {"a group of one photo", keyOf({p1}), {p1}, "keep", p1, kChooseKeeper},
      {"no photos", key, {}, "dismiss", "", kChooseKeeper},
      {"another action", key, {p1, p2}, "delete", "", kChooseKeeper},
      {"an action in capitals", key, {p1, p2}, "KEEP", p1, kChooseKeeper},
      {"an unknown key", std::string(64, 'a'), {p1, p2}, "dismiss", "", kPhotosChanged},
      {"the key of other photos", keyOf({p1, p3}), {p1, p2}, "dismiss", "", kPhotosChanged},
      {"a photo outside the key's group", key, {p1, p2, p3}, "dismiss", "", kPhotosChanged},
      {"a photo removed since the scan", key, {p1, gone}, "dismiss", "", kPhotosChanged},
      {"an id that is no id", key, {p1, "P2"}, "dismiss", "", "invalid photo selection"},
      {"a repeated id", key, {p1, p1}, "dismiss", "", "invalid photo selection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { store->ReviewDuplicate(ctx, c.key, c.ids, c.action, c.keeper); }), c.message) << c.name;
    auto reviews = store->DuplicateReviews(ctx);
    ASSERT_EQ(reviews.size(), 1u) << c.name;
    EXPECT_EQ(reviews[key].Keeper, p1) << c.name;
  }
}

TEST_F(DuplicateReviewsTest, AChangedFileNoLongerMatchesTheKeyAndTheOldDecisionStays) {
  const std::string before = keyOf({p1, p2});
  store->ReviewDuplicate(ctx, before, {p1, p2}, "dismiss", "");
  setDigest(p1, "new content");
  // The key was right when the group was scanned, but the store compares it with the digests it
  // holds now. A decision made on the old content therefore cannot be applied to the new one.
  EXPECT_EQ(errorOf([&] { store->ReviewDuplicate(ctx, before, {p1, p2}, "keep", p1); }), kPhotosChanged);
  const std::string after = keyOf({p1, p2});
  ASSERT_NE(after, before);
  store->ReviewDuplicate(ctx, after, {p1, p2}, "keep", p1);
  auto reviews = store->DuplicateReviews(ctx);
  // The two decisions live under different keys, so the new one does not overwrite the one made
  // for the earlier content.
  EXPECT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[before].Action, "dismiss");
  EXPECT_EQ(reviews[after].Keeper, p1);
}

TEST_F(DuplicateReviewsTest, DeletingTheKeeperRemovesItsDecisionAndClearingRemovesAll) {
  store->ReviewDuplicate(ctx, keyOf({p1, p2}), {p1, p2}, "keep", p2);
  // This second group leaves p2 out, so deleting p2 must remove the decision that names it as
  // keeper and leave this one in place.
  const std::string dismissed = keyOf({p1, p3});
  store->ReviewDuplicate(ctx, dismissed, {p1, p3}, "dismiss", "");
  store->withDB([&](SQLite::Database& db) { db.exec("DELETE FROM photos WHERE id = '" + p2 + "'"); });
  auto reviews = store->DuplicateReviews(ctx);
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews.begin()->first, dismissed);
  store->ClearLibrary(ctx);
  EXPECT_TRUE(store->DuplicateReviews(ctx).empty());
}

}  // namespace
}  // namespace ondalux::catalog
