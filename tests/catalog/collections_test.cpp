/*
 * Checks how the store files photos into categories and albums and how it remembers searches. The
 * assignment tests write through the store and then read the photo row straight from the database,
 * so they compare what is stored and not what the store reports. Manual decisions have to outlast
 * automatic ones unless the caller overrides them, and a refused call on a list of photos must
 * leave no partial change. The album and history tests build up state step by step, so their later
 * expectations depend on the calls before them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "fakes.h"

namespace ondalux::catalog {
namespace {

using CollectionsTest = CatalogTest;

// Holds a photo's assignment columns in a form that compares with plain literals. The distance is
// kept as text so that NULL and a number fit one field: 1.2 reads back as "1.2".
struct Row {
  std::string category;  // "" for NULL
  int manual;
  std::string distance;  // "" for NULL
  std::string space;
};

// Bypasses the store's own readers and asks the table directly. The photo must exist: EXPECT_TRUE
// records a failure but does not leave the function, so the columns are read after it regardless.
Row rowOf(Store& store, const std::string& photo) {
  return store.withDB([&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT category_id, manual, distance, assigned_space FROM photos WHERE id = ?");
    st.bind(1, photo);
    EXPECT_TRUE(st.executeStep());
    return Row{st.getColumn(0).isNull() ? "" : st.getColumn(0).getString(), st.getColumn(1).getInt(),
               st.getColumn(2).isNull() ? "" : st.getColumn(2).getString(), st.getColumn(3).getString()};
  });
}

TEST_F(CollectionsTest, AssignRespectsManualDecisions) {
  auto cats = store->Categories(ctx);
  std::string a = cats[0].ID, b = cats[1].ID;
  Assignment automatic{a, false, 1.2, "space-1"};
  Assignment manualB{b, true, std::nullopt, ""};
  Assignment manualNone{"", true, std::nullopt, ""};
  // Each case takes a fresh photo, writes before and then write, and compares the stored row. For
  // example, manualB followed by automatic leaves {b, 1} when onlyIfAutomatic is set, but the same
  // pair ends as {a, 0, "1.2", "space-1"} when it is not. A manual choice of no category is a
  // decision too, and the flag protects it in the same way.
  struct Case {
    const char* why;
    Assignment before;  // written by hand first
    Assignment write;
    bool onlyIfAutomatic;
    Row want;
  } cases[] = {
      {"automatic over nothing", Assignment{}, automatic, true, {a, 0, "1.2", "space-1"}},
      {"automatic never replaces manual", manualB, automatic, true, {b, 1, "", ""}},
      {"manual replaces automatic", automatic, manualB, false, {b, 1, "", ""}},
      {"manual without category", automatic, manualNone, false, {"", 1, "", ""}},
      {"automatic after a manual none", manualNone, automatic, true, {"", 1, "", ""}},
      {"unconditional automatic clears manual", manualB, automatic, false, {a, 0, "1.2", "space-1"}},
  };
  for (const auto& c : cases) {
    std::string photo = addPhoto();
    store->Assign(ctx, photo, c.before, false);
    store->Assign(ctx, photo, c.write, c.onlyIfAutomatic);
    Row got = rowOf(*store, photo);
    EXPECT_EQ(got.category, c.want.category) << c.why;
    EXPECT_EQ(got.manual, c.want.manual) << c.why;
    EXPECT_EQ(got.distance, c.want.distance) << c.why;
    EXPECT_EQ(got.space, c.want.space) << c.why;
  }
  // The id is new and belongs to no photo. The conditional write finds nothing to change and stays
  // silent, while the unconditional one reports the loss.
  std::string missing = common::newID();
  EXPECT_EQ(errorOf([&] { store->Assign(ctx, missing, automatic, true); }), "");
  EXPECT_EQ(errorOf([&] { store->Assign(ctx, missing, manualB, false); }), kEntryGone);

  // ordered_json keeps its keys in insertion order and compares that order too, so this check also
  // pins the sequence of the fields.
  nlohmann::ordered_json j = automatic;
  EXPECT_EQ(j, nlohmann::ordered_json::parse(R"({"category":")" + a +
                                             R"(","manual":false,"distance":1.2,"space":"space-1"})"));
  EXPECT_TRUE(nlohmann::ordered_json(manualB)["distance"].is_null());
}

TEST_F(CollectionsTest, AssignManyWritesEveryPhotoInOneStepAndRestoresEachPrior) {
  auto cats = store->Categories(ctx);
  std::string a = cats[0].ID, b = cats[1].ID;
  // Three photos with three different starting points: automatic, manual, and nothing.
  std::string automatic = addPhoto(), manual = addPhoto(), none = addPhoto();
  store->Assign(ctx, automatic, Assignment{a, false, 0.75, "space-1"}, false);
  store->Assign(ctx, manual, Assignment{b, true, std::nullopt, ""}, false);
  // One snapshot serves twice: first to show that the refused calls wrote nothing, and at the end
  // to show that the restore brought back each column.
  const Row before[] = {rowOf(*store, automatic), rowOf(*store, manual), rowOf(*store, none)};

  // A missing photo anywhere in the list leaves every photo as it was.
  std::vector<std::string> withGone = {automatic, manual, common::newID(), none};
  EXPECT_EQ(errorOf([&] { store->AssignMany(ctx, withGone, Assignment{b, true, std::nullopt, ""}); }), kAlbumPhotoGone);
  // So does a category that does not exist, refused by the database.
  EXPECT_NE(errorOf([&] {
              // The wording of this error comes from the database, so the test asks for some error
              // and does not pin the text.
              store->AssignMany(ctx, {automatic, manual, none}, Assignment{common::newID(), true, std::nullopt, ""});
            }),
            "");
  // These ids are freshly made and name no photo. The expected message is still the one for a bad
  // selection and not kAlbumPhotoGone, so the length has to be checked before the photos are
  // looked up.
  std::vector<std::string> tooMany;
  for (int i = 0; i < 20001; ++i) tooMany.push_back(common::newID());
  for (const auto& bad : {std::vector<std::string>{}, std::vector<std::string>{automatic, automatic},
                          std::vector<std::string>{"NOT-AN-ID"}, tooMany})
    EXPECT_EQ(errorOf([&] {
                store->AssignMany(ctx, bad, Assignment{b, true, std::nullopt, ""});
              }),
              "invalid photo selection");
  // The first element spells out std::pair so that the type of the list can be deduced; the braced
  // elements after it are converted to that type.
  for (const auto& [id, want] : {std::pair{automatic, before[0]}, {manual, before[1]}, {none, before[2]}}) {
    Row got = rowOf(*store, id);
    EXPECT_EQ(got.category, want.category);
    EXPECT_EQ(got.manual, want.manual);
    EXPECT_EQ(got.distance, want.distance);
  }

  // The ids are passed in another order than the photos were made in, because prior must follow
  // the request: none, automatic, manual.
  auto prior = store->AssignMany(ctx, {none, automatic, manual}, Assignment{b, true, std::nullopt, ""});
  ASSERT_EQ(prior.size(), 3u);
  EXPECT_EQ(prior[0].ID, none);
  EXPECT_EQ(prior[0].Prior.Category, "");
  EXPECT_FALSE(prior[0].Prior.Manual);
  EXPECT_EQ(prior[1].ID, automatic);
  EXPECT_EQ(prior[1].Prior.Category, a);
  EXPECT_EQ(prior[1].Prior.Distance, 0.75);
  EXPECT_EQ(prior[1].Prior.Space, "space-1");
  EXPECT_EQ(prior[2].ID, manual);
  EXPECT_TRUE(prior[2].Prior.Manual);
  // A manual write also wipes the traces of an automatic one: the first photo had 0.75 and space-1
  // and now has neither.
  for (const auto& id : {automatic, manual, none}) {
    Row got = rowOf(*store, id);
    EXPECT_EQ(got.category, b);
    EXPECT_EQ(got.manual, 1);
    EXPECT_EQ(got.distance, "");
    EXPECT_EQ(got.space, "");
  }

  // A photo that left the catalog meanwhile is passed over; the others get back exactly what
  // they had, no category included.
  std::string gone = addPhoto();
  // The extra entry names a category that exists, which leaves the missing photo as the reason to
  // pass it over. The row has to be deleted before the restore runs.
  prior.push_back(PriorAssignment{gone, Assignment{a, true, std::nullopt, ""}});
  store->withDB([&](SQLite::Database& db) { statement(db, "DELETE FROM photos WHERE id = ?", gone).exec(); });
  store->RestoreAssignments(ctx, prior);
  for (const auto& [id, want] : {std::pair{automatic, before[0]}, {manual, before[1]}, {none, before[2]}}) {
    Row got = rowOf(*store, id);
    EXPECT_EQ(got.category, want.category) << id;
    EXPECT_EQ(got.manual, want.manual) << id;
    EXPECT_EQ(got.distance, want.distance) << id;
    EXPECT_EQ(got.space, want.space) << id;
  }
}

TEST_F(CollectionsTest, AlbumsMergeByNameCaseInsensitively) {
  std::string p1 = addPhoto(), p2 = addPhoto(), p3 = addPhoto();
  std::string trips = store->AddToAlbum(ctx, "Trips", {p1, p2});
  // Names match after trimming and without regard to case, so this lands in Trips and returns its
  // id. p2 is in both lists but counts once: {p1, p2} and {p2, p3} together give 3 members.
  EXPECT_EQ(store->AddToAlbum(ctx, "trips ", {p2, p3}), trips);
  std::string empty = store->AddToAlbum(ctx, " \u00c9t\u00e9", {});
  std::string art = store->AddToAlbum(ctx, "art", {p1});

  // The list is sorted by name without regard to case. Plain byte order would put Trips before
  // art, since ASCII capitals precede small letters.
  auto albums = store->Albums(ctx);
  ASSERT_EQ(albums.size(), 3u);
  EXPECT_EQ(albums[0].Name, "art");
  EXPECT_EQ(albums[1].Name, "Trips");
  EXPECT_EQ(albums[1].Count, 3);
  EXPECT_EQ(albums[2].Name, "\u00c9t\u00e9");  // "été" sorts after "trips"
  EXPECT_EQ(albums[2].ID, empty);
  EXPECT_EQ(albums[2].Count, 0);
  EXPECT_EQ(nlohmann::ordered_json(albums[0]),
            nlohmann::ordered_json::parse(R"({"id":")" + art + R"(","name":"art","count":1})"));

  // The names break different rules: a path separator, no text, blanks that trim to nothing, a
  // device name reserved by Windows, and a trailing dot.
  for (const char* bad : {"a/b", "", "   ", "NUL", "x."})
    EXPECT_EQ(errorOf([&] { store->AddToAlbum(ctx, bad, {p1}); }), kInvalidAlbumName) << bad;

  // An unknown photo rolls back the whole call, the new album included.
  EXPECT_EQ(errorOf([&] {
              store->AddToAlbum(ctx, "new", {p3, common::newID()});
            }),
            "one of these photos is no longer in the library");
  EXPECT_EQ(errorOf([&] { store->AddToAlbum(ctx, "Trips", {common::newID()}); }),
            "one of these photos is no longer in the library");
  EXPECT_EQ(store->Albums(ctx).size(), 3u);
  // Index 1 is Trips in name order, and stays so in the checks below until that album is deleted.
  EXPECT_EQ(store->Albums(ctx)[1].Count, 3);

  store->RemoveMember(ctx, trips, p2);
  store->RemoveMember(ctx, trips, p2);  // no longer a member: still fine
  EXPECT_EQ(store->Albums(ctx)[1].Count, 2);
  // Deleting the photo row takes its memberships along, so the count falls from 2 to 1 and p3 is
  // left.
  store->withDB([&](SQLite::Database& db) { db.exec("DELETE FROM photos WHERE id = '" + p1 + "'"); });
  EXPECT_EQ(store->Albums(ctx)[1].Count, 1);

  store->DeleteAlbum(ctx, trips);
  // Unlike removing a member twice, deleting an album twice is an error the second time.
  EXPECT_EQ(errorOf([&] { store->DeleteAlbum(ctx, trips); }), kEntryGone);
  EXPECT_EQ(store->Albums(ctx).size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM album_photos WHERE album_id = '" + trips + "'"), 0);
}

// Searches within one millisecond, and after the system time was set back, still list newest first.
TEST(HistoryClockTest, OrderSurvivesAStillAndASteppedBackClock) {
  ondalux::testing::TempDir tmp;
  // Each new stamp is the clock's time or one more than the newest stored stamp, whichever is
  // larger. Here a gets 1600000000000 and b, in the same millisecond, 1600000000001. After one
  // second c gets 1600000001000. With the clock set back, the repeated a gets 1600000001001 and
  // replaces its earlier entry.
  ondalux::testing::ManualClock clock(1600000000000);
  auto store = Store::Open(Context(), tmp.path(), clock);
  store->Remember(Context(), "a");
  store->Remember(Context(), "b");
  clock.advance(std::chrono::seconds(1));
  store->Remember(Context(), "c");
  clock.set(1500000000000);
  store->Remember(Context(), "a");
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& h : store->History(Context())) got.emplace_back(h.Text, h.At);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"a", 1600000001001}, {"c", 1600000001000}, {"b", 1600000000001}}));
}

TEST_F(CollectionsTest, HistoryKeepsTheTwentyNewest) {
  // This is one search more than the list holds, so query 0 is pushed out. The table is counted as
  // well, because the surplus must be deleted and not just left out of the listing.
  for (int i = 0; i < 21; ++i) store->Remember(ctx, "query " + std::to_string(i));
  auto history = store->History(ctx);
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front().Text, "query 20");
  EXPECT_EQ(history.back().Text, "query 1");
  EXPECT_EQ(count("SELECT count(*) FROM history"), 20);
  for (size_t i = 1; i < history.size(); ++i) EXPECT_GT(history[i - 1].At, history[i].At);

  // With query 20 at index 0, index 15 holds query 5. Repeating that text moves the existing entry
  // to the front under its old id. No entry is added, so query 1 stays at the end instead of being
  // pushed out.
  std::string id5 = history[15].ID;
  ASSERT_EQ(history[15].Text, "query 5");
  store->Remember(ctx, "query 5");
  history = store->History(ctx);
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front().Text, "query 5");
  EXPECT_EQ(history.front().ID, id5);
  EXPECT_EQ(history.back().Text, "query 1");

  EXPECT_EQ(nlohmann::ordered_json(history.front()),
            nlohmann::ordered_json::parse(R"({"id":")" + id5 + R"(","text":"query 5","at":)" +
                                          std::to_string(history.front().At) + "}"));

  store->DeleteHistory(ctx, id5);
  store->DeleteHistory(ctx, common::newID());  // absent: no error
  EXPECT_EQ(store->History(ctx).size(), 19u);
  EXPECT_EQ(store->History(ctx).front().Text, "query 20");
  store->DeleteHistory(ctx, "");
  EXPECT_TRUE(store->History(ctx).empty());
}

}  // namespace
}  // namespace ondalux::catalog
