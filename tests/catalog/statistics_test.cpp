/*
 * Checks the figures of the statistics page at three levels: the JSON of an empty catalog, the
 * function that turns distances into histogram, mean and median, and the full result for a small
 * library. The function is called on plain vectors, so bin edges can be tested without a database.
 * The store tests begin with no categories, and the counts they expect come from rows they insert
 * themselves.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/statistics.h"
#include "catalog_fixture.h"

namespace ondalux::catalog {
namespace {

class StatisticsTest : public CatalogTest {
protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // Categories already in the fixture's catalog would show up in the counts: one test expects 0
    // and the other exactly 4.
    store->withDB([](SQLite::Database& db) { db.exec("DELETE FROM categories"); });
  }

  // Inserted by SQL so that the test picks the position, which decides the order of categories
  // with equal counts.
  std::string addCategory(const std::string& name, int position) {
    std::string id = common::newID();
    store->withDB([&](SQLite::Database& db) {
      statement(
          db, "INSERT INTO categories(id, name, name_key, query, position, clip, siglip) VALUES(?, ?, ?, 'q', ?, 1, 1)",
          id, name, name, position)
          .exec();
    });
    return id;
  }

  void assign(const std::string& photo, const std::string& category, std::optional<double> distance, bool manual) {
    store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "UPDATE photos SET category_id = ?, distance = ?, manual = ? WHERE id = ?");
      st.bind(1, category);
      // SQLite treats a parameter that was not bound as NULL, so skipping this line is what stores
      // a missing distance.
      if (distance) st.bind(2, *distance);
      st.bind(3, manual ? 1 : 0);
      st.bind(4, photo);
      st.exec();
    });
  }

  void addJob(const std::string& kind, int64_t started) {
    store->withDB([&](SQLite::Database& db) {
      statement(db, "INSERT INTO jobs(id, kind, target, state, started) VALUES(?, ?, '{}', 'completed', ?)",
                common::newID(), kind, started)
          .exec();
    });
  }
};

TEST_F(StatisticsTest, EmptyCatalogHasZeroCountsEmptyListsAndNullAverages) {
  nlohmann::ordered_json j = store->Stats(ctx);
  // The whole string is compared, so key order counts, the histogram has its 20 zeros even without
  // data, and averages are null rather than 0.
  EXPECT_EQ(j.dump(),
            R"({"total":0,"categorized":0,"uncategorized":0,"categories":0,"tagged":0,"sessions":0,"distribution":[],)"
            R"("tagSources":[],"histogram":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"mean":null,"median":null,)"
            R"("recent":[]})");
}

TEST(SummarizeDistances, BinsMeanAndMedian) {
  struct Case {
    std::vector<double> sorted;
    std::vector<std::pair<size_t, int64_t>> bins;  // non-zero bins
    std::optional<double> mean, median;
  };
  // Distances outside the histogram still count in the averages: the first case has mean 5.5 / 4 =
  // 1.375 with 1.6 included. An even number of values takes the middle of the two central ones,
  // (1.3 + 1.4) / 2 = 1.35. For 1.25 the bin is 0.15 / 0.02 = 7.5, cut down to 7.
  const Case cases[] = {
      // (1.2 - 1.1) / 0.02 is 4.999... in doubles; 1.6 lies beyond the last bin.
      {{1.2, 1.3, 1.4, 1.6}, {{4, 1}, {9, 1}, {14, 1}}, 1.375, 1.35},
      {{1.25}, {{7, 1}}, 1.25, 1.25},
      // Both ends: 1.1 is bin 0, 1.5 still bin 19; 1.51 and 1.0 are not binned.
      {{1.0, 1.1, 1.5, 1.51}, {{0, 1}, {19, 1}}, (1.0 + 1.1 + 1.5 + 1.51) / 4, 1.3},
      {{}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Statistics s;
    // A leftover value, so the empty case passes only if the function clears the mean.
    s.Mean = 9;
    summarizeDistances(c.sorted, s);
    // Starts at zero throughout, so bins not listed in the case are checked to be empty.
    std::array<int64_t, kHistogramBins> want{};
    for (auto [bin, n] : c.bins) want[bin] = n;
    EXPECT_EQ(s.Histogram, want) << ::testing::PrintToString(c.sorted);
    ASSERT_EQ(s.Mean.has_value(), c.mean.has_value());
    if (c.mean) {
      EXPECT_DOUBLE_EQ(*s.Mean, *c.mean);
      EXPECT_DOUBLE_EQ(*s.Median, *c.median);
    }
  }
}

TEST_F(StatisticsTest, CountsDistributionTagSourcesDistancesAndRecentImports) {
  std::string beach = addCategory("Beach", 0);
  std::string city = addCategory("City", 1);
  std::string dogs = addCategory("Dogs", 2);
  addCategory("Empty", 3);
  std::vector<std::string> photos;
  for (int i = 0; i < 6; ++i) photos.push_back(addPhoto("p" + std::to_string(i) + ".jpg"));
  // City and Dogs tie at one photo each and keep their display order; Beach leads with two.
  assign(photos[0], beach, 1.3, false);
  assign(photos[1], beach, 1.2, false);
  assign(photos[2], city, std::nullopt, true);  // manual: counted, but no distance
  assign(photos[3], dogs, 1.4, false);
  // A distance left on a photo without a category is not a match distance.
  store->withDB(
      [&](SQLite::Database& db) { statement(db, "UPDATE photos SET distance = 1.45 WHERE id = ?", photos[5]).exec(); });
  store->withDB([&](SQLite::Database& db) {
    // Three face boxes and their summary: four rows of one photo.
    for (int i = 0; i < 4; ++i)
      statement(db, "INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES(?, 'face', 'f', 1, '', '')",
                photos[0])
          .exec();
    statement(db, "INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES(?, 'animal', 'a', 1, '', '')",
              photos[4])
        .exec();
  });
  for (int i = 0; i < 12; ++i) addJob("import", 1000 + i);
  // Started later than all the imports, so it would head the recent list and raise Sessions to 13
  // if the kind were not taken into account.
  addJob("index", 5000);

  Statistics s = store->Stats(ctx);
  EXPECT_EQ(s.Total, 6);
  EXPECT_EQ(s.Categorized, 4);
  // Photos 4 and 5; the distance left on photo 5 does not make it categorized.
  EXPECT_EQ(s.Uncategorized, 2);
  EXPECT_EQ(s.Categories, 4);
  // Counts photos, not tag rows: photo 0 has four rows and photo 4 has one. The sources below
  // count rows, hence 4 for face.
  EXPECT_EQ(s.Tagged, 2);
  EXPECT_EQ(s.Sessions, 12);
  nlohmann::ordered_json distribution = s.Distribution;
  EXPECT_EQ(distribution.dump(),
            nlohmann::ordered_json::parse(R"([{"id":")" + beach + R"(","label":"Beach","count":2},)" + R"({"id":")" +
                                          city + R"(","label":"City","count":1},)" + R"({"id":")" + dogs +
                                          R"(","label":"Dogs","count":1}])")
                .dump());
  nlohmann::ordered_json sources = s.TagSources;
  // Ordered by label: animal comes first although face has more rows and was inserted earlier.
  EXPECT_EQ(sources.dump(), R"([{"label":"animal","count":1},{"label":"face","count":4}])");
  ASSERT_TRUE(s.Mean && s.Median);
  EXPECT_DOUBLE_EQ(*s.Mean, (1.2 + 1.3 + 1.4) / 3);
  // The middle of 1.2, 1.3 and 1.4. Had the stray 1.45 been counted, this would be 1.35.
  EXPECT_DOUBLE_EQ(*s.Median, 1.3);
  // Twelve imports started at 1000 to 1011; the list keeps the latest ten, newest first, so it
  // ends at 1002.
  ASSERT_EQ(s.Recent.size(), 10u);
  EXPECT_EQ(s.Recent.front().Started, 1011);
  EXPECT_EQ(s.Recent.back().Started, 1002);
  for (const auto& job : s.Recent) EXPECT_EQ(job.Kind, "import");
}

}  // namespace
}  // namespace ondalux::catalog
