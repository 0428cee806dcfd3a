// The ranking and the match preview over the in-memory matrix give what the plain definitions
// give: every distance as vision::Distance computes it, the order of a full sort by distance and
// photo id, and the histogram of every distance.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "catalog/embeddings.h"
#include "catalog/sql.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/fixtures.h"
#include "library/rules.h"
#include "library/search.h"
#include "test_util.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {
namespace {

// More rows than one piece of the parallel loops holds, so that pieces meet.
constexpr int kPhotos = 10000;

class RankTest : public ::testing::Test {
protected:
  void SetUp() override {
    store = catalog::Store::Open(ctx, dir.path());
    encoder = testing::openTestEncoder(ctx);
    const auto dimension = static_cast<std::size_t>(encoder->Descriptor().Dimension);
    std::mt19937 rng(9);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < kPhotos; ++i) {
      std::vector<float> v(dimension);
      if (i % 10 == 1) {
        v = vectors[static_cast<std::size_t>(i) - 1];  // the same vector: equal distances, ordered by id
      } else if (i % 10 == 2) {
        // One step of the last bit away: a distance that differs from its neighbour's only far down.
        v = vectors[static_cast<std::size_t>(i) - 2];
        v[static_cast<std::size_t>(i) % dimension] = std::nextafter(v[static_cast<std::size_t>(i) % dimension], 2.0f);
      } else {
        for (auto& x : v) x = normal(rng);
      }
      vectors.push_back(v);
    }
    query = vectors[20];  // a photo at distance zero, with its twin
    // Ids in no relation to the order of the rows: a shuffled numbering.
    std::vector<int> numbers(kPhotos);
    std::iota(numbers.begin(), numbers.end(), 0);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    auto insert = [&](bool twins) {
      // On the catalog's own connection, whose writes the matrix follows.
      store->transaction(ctx, [&](SQLite::Database& db) {
        testing::ReadyPhotoWriter rows(db, encoder->Space());
        for (std::size_t i = 0; i < vectors.size(); ++i) {
          if ((i % 10 == 1) != twins) continue;
          rows.add("photo-" + std::to_string(100000 + numbers[i]), catalog::EncodeVector(vectors[i]));
        }
      });
    };
    // The twins come after the matrix was read, so their rows follow all others.
    insert(false);
    Rank(ctx, *store, *encoder, query, {});
    insert(true);
  }
  void TearDown() override {
    encoder->Close();
    store->Close();
  }

  // The distance of every row of the matrix to the unit vector V, one vision::Distance each.
  std::vector<double> plainDistances(std::span<const float> v) {
    std::vector<double> out;
    store->WithVectors(ctx, encoder->Space(), v.size(), [&](const catalog::VectorView& m) {
      for (std::size_t r = 0; r < m.Rows; ++r) out.push_back(vision::Distance(m.row(r), v));
    });
    return out;
  }

  common::Context ctx;
  testing::TempDir dir;
  std::shared_ptr<catalog::Store> store;
  std::shared_ptr<vision::Encoder> encoder;
  std::vector<float> query;
};

TEST_F(RankTest, TheRankingIsAFullSortByDistanceAndPhotoID) {
  Ranking ranking = Rank(ctx, *store, *encoder, query, {});
  ASSERT_EQ(ranking.size(), std::size_t(kPhotos));
  const std::vector<float> unit = vision::Unit(query);
  const std::vector<double> distances = plainDistances(unit);
  std::vector<uint32_t> rows(distances.size());
  std::iota(rows.begin(), rows.end(), 0u);
  const auto& keys = *ranking.Keys;
  std::sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
    if (distances[a] != distances[b]) return distances[a] < distances[b];
    return keys[a].ID < keys[b].ID;
  });
  int ties = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(ranking.Rows[i], rows[i]) << "place " << i;
    ASSERT_EQ(ranking.Distances[i], distances[rows[i]]) << "place " << i;
    if (i > 0 && ranking.Distances[i] == ranking.Distances[i - 1]) ++ties;
  }
  // The fixture holds what the order has to settle: equal distances and a distance of zero.
  EXPECT_GE(ties, kPhotos / 10 - 1);
  EXPECT_EQ(ranking.Distances[0], 0.0);
}

TEST_F(RankTest, ThePreviewCountsEveryDistanceOnce) {
  catalog::Category category;
  category.Name = "preview";
  category.Query = "a photo of something red";
  category.CLIP = category.SigLIP = 1.41;
  const vision::Rule rule = Rule(ctx, *store, *encoder, category);
  const std::vector<double> plain = plainDistances(rule.Vector);
  EXPECT_EQ(distancesTo(ctx, *store, encoder->Space(), rule.Vector), plain);
  const Histogram want = histogramOf(plain, rule.Limit);
  const Histogram got = MatchPreview(ctx, *store, *store, *encoder, category);
  EXPECT_EQ(got.Bins, want.Bins);
  EXPECT_EQ(got.Included, want.Included);
  EXPECT_EQ(got.Total, kPhotos);
  EXPECT_GT(got.Included, 0);
  EXPECT_LT(got.Included, kPhotos);
}

}  // namespace
}  // namespace ondalux::library
