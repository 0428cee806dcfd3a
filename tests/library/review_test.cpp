/*
 * Exercises the ranking of category rules against photo vectors and the review pages built from
 * it. The first tests call the pure functions nearest and histogramOf with hand-made vectors and
 * distances. The fixture tests then open a real store and encoder, put photos and vectors straight
 * into the catalog, and watch one ReviewCache through score, Rules and Triage. They depend on a
 * fixed set of three colour categories in a known order, which the fixture creates before each
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "catalog/store.h"
#include "common/error.h"
#include "common/util.h"
#include "library/fixtures.h"
#include "library/review.h"
#include "library/rules.h"
#include "media/media.h"
#include "test_util.h"
#include "vision/encoder.h"
#include "vision/signing.h"

namespace ondalux::library {
namespace {

using testing::rgbJpeg;

// Scales the vector to length 1, so a test can write a plain direction such as {3, 1}. The name is
// the id with "n" in front, which keeps the two fields distinct.
vision::Rule rule(const std::string& id, std::vector<float> v, double limit) {
  return vision::Rule{id, "n" + id, vision::Unit(v), limit};
}

TEST(NearestTest, KeepsTheThreeNearestInOrderWithEarlierRulesFirstOnTies) {
  std::vector<float> v = {1, 0};
  // Distances from {1, 0} after scaling: same is 0, near is sqrt(2 - 2 * 0.9487) = 0.32, tieA and
  // tieB are sqrt(2 - 1.4142) = 0.765, and far is 2. Three places are filled, so tieB loses to
  // tieA by position alone. With its cutoff of 0.5, tieA is ranked but not eligible: the cutoff
  // does not filter the list.
  std::vector<vision::Rule> rules = {
      rule("far", {-1, 0}, 2),   rule("tieA", {1, 1}, 0.5), rule("other", {1, 0, 0}, 2),  // wrong length
      rule("same", {1, 0}, 0.0), rule("tieB", {1, 1}, 1.0), rule("near", {3, 1}, 1.0),
  };
  std::vector<Suggestion> s = nearest(v, rules);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].ID, "same");
  EXPECT_EQ(s[0].Distance, 0);
  EXPECT_FALSE(s[0].Eligible);  // a distance equal to the cutoff does not qualify
  EXPECT_EQ(s[1].ID, "near");
  EXPECT_TRUE(s[1].Eligible);
  EXPECT_EQ(s[2].ID, "tieA");  // tieB is as near but comes later
  EXPECT_FALSE(s[2].Eligible);
  EXPECT_NEAR(s[2].Distance, std::sqrt(2 - std::sqrt(2.0)), 1e-6);
  EXPECT_EQ(s[2].Cutoff, 0.5);
  // When no rule has the photo vector's length the result is empty, not an error.
  EXPECT_TRUE(nearest(v, {rule("x", {1, 0, 0}, 2)}).empty());
}

TEST(HistogramTest, BinsIncludedAndTotal) {
  struct Case {
    double distance;
    int bin;  // -1: not ranked
    bool included;
  };
  const double limit = 1.338;
  // The range 0 to 2 is split into 40 bins of 0.05, so 1.338 / 0.05 = 26.76 lands in bin 26. The
  // top value 2.0 would give bin 40 and is held in 39. Being included is a separate, strict test
  // against the limit: 1.3379 and 1.338 share a bin, yet only the first is included. Infinity and
  // NaN must be dropped before a bin index is worked out from them.
  const Case cases[] = {
      {0.0, 0, true},
      {0.049, 0, true},
      {0.05, 1, true},
      {1.338, 26, false},
      {1.3379, 26, true},
      {1.949, 38, false},
      {1.95, 39, false},
      {2.0, 39, false},
      {std::numeric_limits<double>::infinity(), -1, false},
      {std::nan(""), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distance);
    Histogram h = histogramOf(std::vector<double>{c.distance}, limit);
    ASSERT_EQ(h.Bins.size(), 40u);
    // An unranked distance is missing from the total as well, so the total equals the sum of the
    // bins.
    EXPECT_EQ(h.Total, c.bin < 0 ? 0 : 1);
    EXPECT_EQ(h.Included, c.included ? 1 : 0);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(h.Bins[i], i == c.bin ? 1 : 0) << i;
  }
  // Pins the exact text: key order matters here, and an empty input still yields all 40 zero bins
  // instead of an empty array.
  EXPECT_EQ(nlohmann::ordered_json(histogramOf({}, 1)).dump(),
            R"({"bins":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
            R"("included":0,"total":0})");
}

// Forwards to a real encoder; the first text it embeds also changes a category, as a save from
// the page would while the rules are being built.
class ChangingEncoder : public vision::Encoder {
public:
  ChangingEncoder(vision::Encoder& inner, catalog::Store& store) : inner_(inner), store_(store) {}
  // Does nothing because the fixture still uses the inner encoder and closes it in TearDown.
  void Close() override {}
  vision::Descriptor Descriptor() const override { return inner_.Descriptor(); }
  std::string Space() const override { return inner_.Space(); }
  std::vector<float> Image(const common::Context& ctx, const media::Image& image) override {
    return inner_.Image(ctx, image);
  }
  // The flag is cleared before the save, so the change happens once and a later attempt sees
  // stable categories. The save lands after the caller has begun embedding queries, which is the
  // moment a stale rule set could otherwise be kept.
  std::vector<float> Text(const common::Context& ctx, std::string_view text) override {
    if (change) {
      change = false;
      catalog::Category c = store_.Categories(ctx).front();
      c.Query += " again";
      store_.SaveCategory(ctx, c);
    }
    return inner_.Text(ctx, text);
  }
  bool change = false;

private:
  vision::Encoder& inner_;
  catalog::Store& store_;
};

class ReviewCacheTest : public ::testing::Test {
protected:
  // Replaces whatever categories the new store holds with red, green and blue, saved in that
  // order. Tests rely on both the count of three and the order, for example when they take
  // Categories(ctx)[1] as green.
  void SetUp() override {
    store = catalog::Store::Open(ctx, dir.path());
    vision::Pack pack =
        vision::ValidateDirectory(ctx, std::string(ONDALUX_BINARY_DIR) + "/test-packs/clip", vision::PackKey());
    encoder = vision::OpenEncoder(ctx, ONDALUX_ORT_LIBRARY, pack);
    for (const auto& c : store->Categories(ctx)) store->DeleteCategory(ctx, c.ID);
    for (const char* colour : {"red", "green", "blue"}) {
      catalog::Category c;
      c.Name = colour;
      c.Query = std::string("a photo of something ") + colour;
      c.CLIP = c.SigLIP = 1.0;
      ids[colour] = store->SaveCategory(ctx, c);
    }
  }
  // Tests may use the encoder and store up to their last line, so both are closed here and not in
  // the test bodies.
  void TearDown() override {
    encoder->Close();
    store->Close();
  }

  // A ready, present photo without a category, processed at PROCESSED.
  std::string addPhoto(const std::string& name, int64_t processed) {
    std::string id = common::newID();
    testing::withCatalogFile(*store, [&](SQLite::Database& db) {
      // The root row is shared by all photos of a test. OR IGNORE lets each call after the first
      // pass over the row that is already there.
      db.exec("INSERT OR IGNORE INTO roots(id, path, path_key, individual) VALUES('r', '/p', '/p', 0)");
      SQLite::Statement st(db,
                           "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem,"
                           " metadata, processed) VALUES(?, ?, ?, ?, 1, 1, 'd', 'ready', '', '{}', ?)");
      st.bind(1, id);
      st.bind(2, "/p/" + name);
      st.bind(3, "/p/" + name);
      st.bind(4, name);
      // Pages list the newest first by this value, so tests choose it to fix the order instead of
      // relying on insertion time.
      st.bind(5, processed);
      st.exec();
      SQLite::Statement link(db, "INSERT INTO root_photos VALUES('r', ?, ?, 's', 1)");
      link.bind(1, id);
      link.bind(2, name);
      link.exec();
    });
    return id;
  }
  // Stores the encoder's vector of a picture whose left RED columns of 16 are red, the rest blue.
  void embed(const std::string& id, int red) {
    std::vector<unsigned char> rgb(32 * 32 * 3);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        unsigned char* px = &rgb[(y * 32 + x) * 3];
        // The picture is 32 pixels wide and red counts in sixteenths, hence the doubling: 16 gives
        // all red, 0 all blue, and 8 turns columns 0 to 15 red, exactly half.
        bool isRed = x < red * 2;
        px[0] = isRed ? 220 : 20;
        px[1] = 20;
        px[2] = isRed ? 20 : 220;
      }
    media::Image image = media::Decode(rgbJpeg(rgb, 32, 32), "x.jpg").Image;
    store->PutEmbedding(ctx, id, encoder->Space(), catalog::EncodeVector(encoder->Image(ctx, image)));
  }

  // The same store fills all five storage parameters of Triage. The encoder is handed over as a
  // bare pointer and stays owned by the fixture.
  TriagePage page(const catalog::Filter& f, const std::string& queue = "", const std::string& focus = "",
                  bool suggestions = true) {
    return cache.Triage(ctx, *store, *store, *store, *store, *store, encoder.get(), f, queue, focus, suggestions);
  }

  common::Context ctx;
  testing::TempDir dir;
  std::shared_ptr<catalog::Store> store;
  std::shared_ptr<vision::Encoder> encoder;
  std::map<std::string, std::string> ids;
  ReviewCache cache;
};

TEST_F(ReviewCacheTest, ScoresAreCachedUntilAnEmbeddingOrARuleChanges) {
  std::string red = addPhoto("red.jpg", 1), blue = addPhoto("blue.jpg", 2), none = addPhoto("none.jpg", 3);
  embed(red, 16);
  embed(blue, 0);
  // Pointer equality is how the test sees a cache hit. Holding first also keeps that result alive,
  // so a rebuilt one cannot reuse its address and the later inequality checks mean what they say.
  auto first = cache.score(ctx, *store, *store, *store, *encoder);
  EXPECT_EQ(cache.score(ctx, *store, *store, *store, *encoder).get(), first.get());
  ASSERT_TRUE(first->of(red));
  EXPECT_EQ(first->of(red)->size(), 3u);
  EXPECT_EQ(first->of(red)->front().ID, ids["red"]);
  EXPECT_EQ(first->of(blue)->front().ID, ids["blue"]);
  // A photo without a vector has no entry at all, which differs from having an empty list of
  // suggestions.
  EXPECT_FALSE(first->of(none));

  // A new vector must drop the cached scores although no category changed.
  embed(none, 8);
  auto second = cache.score(ctx, *store, *store, *store, *encoder);
  EXPECT_NE(second.get(), first.get());
  EXPECT_TRUE(second->of(none));
  EXPECT_EQ(cache.score(ctx, *store, *store, *store, *encoder).get(), second.get());

  // Index 1 is green by creation order. Saving it again keeps its place, as the rules checked
  // below show, and its new text must replace the vector held for the old query.
  catalog::Category green = store->Categories(ctx)[1];
  green.Query = "a photo of something red";
  store->SaveCategory(ctx, green);
  auto third = cache.score(ctx, *store, *store, *store, *encoder);
  EXPECT_NE(third.get(), second.get());
  std::vector<vision::Rule> rules = cache.Rules(ctx, *store, *store, *encoder);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].ID, ids["red"]);
  EXPECT_EQ(rules[1].ID, ids["green"]);
  // Both rules describe red now; the earlier category stays first at the same distance.
  EXPECT_EQ((*third->of(red))[0].ID, ids["red"]);
  EXPECT_EQ((*third->of(red))[1].ID, ids["green"]);
}

TEST_F(ReviewCacheTest, ACategoryChangedWhileRulesAreBuiltFailsOnceThenTheNextCallSucceeds) {
  ChangingEncoder changing(*encoder, *store);
  changing.change = true;
  // The first call sees the categories differ from those it started with and throws instead of
  // returning mixed rules. The flag is now spent, so score succeeds through the same cache, which
  // shows that the failure left nothing behind.
  EXPECT_EQ(testing::errorOf([&] { cache.Rules(ctx, *store, *store, changing); }), kRulesChanged);
  EXPECT_EQ(testing::errorOf([&] { cache.score(ctx, *store, *store, *store, changing); }), "");
  EXPECT_EQ(cache.Rules(ctx, *store, *store, changing)[0].Name, "red");
}

TEST_F(ReviewCacheTest, PagesOffsetsLimitsAndFocus) {
  std::vector<std::string> newestFirst(50);
  // Photo i is processed at time i, so it belongs at index 49 - i: photo 49 comes first and photo
  // 0 last.
  for (int i = 0; i < 50; ++i) newestFirst[49 - i] = addPhoto("p" + std::to_string(i) + ".jpg", i);
  struct Case {
    int64_t offset, limit;
    int focus;  // index in newestFirst, -1 for none
    int64_t wantOffset;
    size_t wantCards;
  };
  // With 50 photos and pages of 24, pages start at 0, 24 and 48. Offset 1000 falls back to 48 with
  // 2 cards, and -3 becomes 0. Limits 0 and 100 both turn into 24, while 60 is honoured and
  // returns all 50. Focus beats the offset: index 49 gives 49 / 24 = 2, so page 48, and index 30
  // gives page 24 although 48 was asked for.
  const Case cases[] = {
      {0, 24, -1, 0, 24},  {24, 24, -1, 24, 24}, {1000, 24, -1, 48, 2}, {-3, 24, -1, 0, 24}, {0, 0, -1, 0, 24},
      {0, 100, -1, 0, 24}, {0, 60, -1, 0, 50},   {0, 10, -1, 0, 10},    {0, 24, 49, 48, 2},  {48, 24, 30, 24, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " " << c.limit << " " << c.focus);
    catalog::Filter f;
    f.Offset = c.offset;
    f.Limit = c.limit;
    TriagePage p = page(f, "", c.focus < 0 ? "" : newestFirst[c.focus]);
    EXPECT_EQ(p.Total, 50);
    EXPECT_EQ(p.Offset, c.wantOffset);
    ASSERT_EQ(p.Cards.size(), c.wantCards);
    EXPECT_EQ(p.Cards[0].Photo.ID, newestFirst[c.wantOffset]);
    EXPECT_EQ(p.Cards[0].State, "pending");
    EXPECT_EQ(p.Counts, (std::map<std::string, int64_t>{{"pending", 50}}));
  }
  // An empty queue resets the offset to 0. The counts still cover the other queues, so the 50
  // pending photos show even while the manual queue is viewed.
  catalog::Filter later;
  later.Offset = 30;
  TriagePage none = page(later, "manual");
  EXPECT_EQ(none.Total, 0);
  EXPECT_EQ(none.Offset, 0);
  EXPECT_TRUE(none.Cards.empty());
  EXPECT_EQ(none.Counts.at("pending"), 50);
}

TEST_F(ReviewCacheTest, BestSortPutsTheNearestFirstAndUnscoredPhotosLastInTheirOrder) {
  // Mixed is the newest photo yet the worst match, so its third place can only come from sorting
  // by distance. Bare1 and bare2 have no vectors and must keep their newest-first order.
  std::string mixed = addPhoto("mixed.jpg", 5), red = addPhoto("red.jpg", 4), bare1 = addPhoto("bare1.jpg", 3);
  std::string blue = addPhoto("blue.jpg", 2), bare2 = addPhoto("bare2.jpg", 1);
  embed(mixed, 8);
  embed(red, 16);
  embed(blue, 0);
  catalog::Filter best;
  best.Sort = "best";
  TriagePage p = page(best);
  ASSERT_EQ(p.Cards.size(), 5u);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(p.Cards[i].Suggestions) << i;
  // Red and blue may come in either order, as the encoder decides which is nearer, so only the
  // rising distances are checked.
  EXPECT_LE((*p.Cards[0].Suggestions)[0].Distance, (*p.Cards[1].Suggestions)[0].Distance);
  EXPECT_LE((*p.Cards[1].Suggestions)[0].Distance, (*p.Cards[2].Suggestions)[0].Distance);
  EXPECT_EQ(p.Cards[2].Photo.ID, mixed);  // half red, half blue: far from both
  EXPECT_EQ(p.Cards[3].Photo.ID, bare1);
  EXPECT_EQ(p.Cards[4].Photo.ID, bare2);
  EXPECT_FALSE(p.Cards[3].Suggestions);
  // Missing suggestions must appear in the JSON as null.
  nlohmann::ordered_json card = p.Cards[3];
  EXPECT_TRUE(card["suggestions"].is_null());
  EXPECT_EQ(nlohmann::ordered_json(p)["counts"], nlohmann::ordered_json({{"pending", 5}}));

  // Without suggestions nothing is scored and the order stays newest first.
  TriagePage plain = page(best, "", "", false);
  EXPECT_EQ(plain.Cards[0].Photo.ID, mixed);
  for (const auto& c : plain.Cards) EXPECT_FALSE(c.Suggestions);

  // A photo that failed gets no suggestions even with a vector.
  store->SetAnalysisFailure(ctx, red, encoder->Space(), "broken");
  TriagePage failed = page(best, "failed");
  ASSERT_EQ(failed.Cards.size(), 1u);
  EXPECT_EQ(failed.Cards[0].Problem, "broken");
  EXPECT_FALSE(failed.Cards[0].Suggestions);
}

// More vectors than one batch of the walk: each usable one is ranked once; a blob of the wrong
// size and a zero vector are passed over.
TEST_F(ReviewCacheTest, AWalkOverSeveralBatchesRanksEveryUsableVectorOnce) {
  const int count = 9000;
  const size_t dimension = static_cast<size_t>(encoder->Descriptor().Dimension);
  const std::string space = encoder->Space();
  testing::withCatalogFile(*store, [&](SQLite::Database& db) {
    // One transaction holds all 18,000 inserts. Otherwise SQLite would commit each one by itself
    // and the setup would be very slow.
    db.exec("BEGIN");
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem,"
                            " metadata, processed) VALUES(?, ?, ?, 'x.jpg', 1, 1, 'd', 'ready', '', '{}', 1)");
    SQLite::Statement vector(db, "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?)");
    std::vector<float> v(dimension, 0.0f);
    for (int i = 0; i < count; ++i) {
      std::string id = common::newID();
      // A statement that has run must be reset before new values can be bound to it.
      photo.reset();
      photo.bind(1, id);
      photo.bind(2, "/p/" + id);
      photo.bind(3, "/p/" + id);
      photo.exec();
      // Each vector lies on the first axis with a length from 1 to 7, so after scaling every
      // usable one is at distance 0 from the axis. Ranking raw lengths would spread the distances
      // and fail the check below.
      v[0] = i == 5000 ? 0.0f : static_cast<float>(1 + i % 7);  // raw norms vary
      std::string blob = catalog::EncodeVector(v);
      // Cuts one 4-byte float off the end, leaving a blob that cannot hold the full dimension.
      if (i == 4096) blob.resize(blob.size() - 4);
      vector.reset();
      vector.bind(1, id);
      vector.bind(2, space);
      vector.bind(3, blob.data(), static_cast<int>(blob.size()));
      vector.exec();
    }
    db.exec("COMMIT");
  });
  std::vector<float> axis(dimension, 0.0f);
  axis[0] = 1;
  std::vector<double> d = distancesTo(ctx, *store, space, axis);
  ASSERT_EQ(d.size(), static_cast<size_t>(count - 2));
  for (double x : d) ASSERT_NEAR(x, 0, 1e-3);
  auto scores = cache.score(ctx, *store, *store, *store, *encoder);
  ASSERT_EQ(scores->ByPhoto.size(), static_cast<size_t>(count - 2));
  // Equal neighbours would pass this check, so a photo listed twice is caught by the size check
  // above, not here.
  EXPECT_TRUE(std::is_sorted(scores->ByPhoto.begin(), scores->ByPhoto.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  // Each photo ranks all three fixture categories, whether or not it is within their cutoffs.
  for (const auto& [id, near] : scores->ByPhoto) ASSERT_EQ(near.Count, 3) << id;
}

}  // namespace
}  // namespace ondalux::library
