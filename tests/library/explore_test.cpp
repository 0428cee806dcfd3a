#include "library/explore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace ondalux::library {
namespace {

catalog::Embedding embedding(const std::string& id, const std::string& category, const std::vector<float>& v) {
  catalog::Embedding e;
  e.ID = id;
  e.Name = id + ".jpg";
  e.Category = category;
  e.Data = catalog::EncodeVector(v);
  return e;
}

// COUNT vectors near DIRECTION (8 dimensions), each a little off it.
std::vector<catalog::Embedding> blob(const std::string& prefix, const std::string& category, int direction, int count,
                                     std::mt19937& rng) {
  std::normal_distribution<float> noise(0, 0.05f);
  std::vector<catalog::Embedding> out;
  for (int i = 0; i < count; ++i) {
    std::vector<float> v(8);
    for (auto& x : v) x = noise(rng);
    // The unit step along one axis dwarfs the noise of 0.05 per component, so a blob stays tightly
    // around its direction.
    v[std::size_t(direction)] += 1;
    // Starting at 1000 gives the numbers equal width, so ids sort as text in the same order as
    // they were made.
    out.push_back(embedding(prefix + std::to_string(1000 + i), category, v));
  }
  return out;
}

double distance(const Point& a, const Point& b) {
  double s = 0;
  for (int k = 0; k < 3; ++k) s += (a.XYZ[k] - b.XYZ[k]) * (a.XYZ[k] - b.XYZ[k]);
  return std::sqrt(s);
}

double radius(const Point& p) { return std::sqrt(p.XYZ[0] * p.XYZ[0] + p.XYZ[1] * p.XYZ[1] + p.XYZ[2] * p.XYZ[2]); }

TEST(Cluster, SmallLibrariesAndBadVectors) {
  common::Context ctx;
  Scene scene;
  Cluster(ctx, {}, 8, scene);
  EXPECT_TRUE(scene.Points.empty());
  EXPECT_TRUE(scene.Edges.empty());
  EXPECT_EQ(nlohmann::ordered_json(scene).dump(), R"({"points":[],"edges":[]})");

  // One photo is its own sample; with no pair to move it, its start is scaled onto radius 8.
  Cluster(ctx, {embedding("a", "c", {1, 0, 0, 0})}, 4, scene);
  ASSERT_EQ(scene.Points.size(), 1u);
  EXPECT_NEAR(radius(scene.Points[0]), 8, 1e-9);
  EXPECT_EQ(scene.Points[0].Label, "a.jpg");
  EXPECT_EQ(scene.Points[0].Group, "c");
  EXPECT_TRUE(scene.Edges.empty());

  // Two photos end up exactly opposite each other, 16 apart: too far for a link.
  Cluster(ctx, {embedding("a", "c", {1, 0, 0, 0}), embedding("b", "c", {0, 1, 0, 0})}, 4, scene);
  ASSERT_EQ(scene.Points.size(), 2u);
  EXPECT_NEAR(distance(scene.Points[0], scene.Points[1]), 16, 1e-9);
  EXPECT_TRUE(scene.Edges.empty());

  auto error = [&](std::vector<catalog::Embedding> list, std::size_t dimension) {
    try {
      Scene s;
      Cluster(ctx, list, dimension, s);
    } catch (const common::Error& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error({embedding("a", "", {1, 0, 0})}, 4), "invalid embedding size");
  EXPECT_EQ(error({embedding("a", "", {0, 0, 0, 0})}, 4), "invalid embedding norm");
  EXPECT_EQ(error(std::vector<catalog::Embedding>(kClusterLimit + 1, embedding("a", "", {1})), 1),
            "select a category or album to project a collection over 100,000 images");
}

TEST(Cluster, SampleTakesTheCategoriesInTurn) {
  // 1000, 50 and 50 photos: all of the two small categories and the first 900 of the large one.
  std::vector<std::string> categories;
  for (int i = 0; i < 1100; ++i) categories.push_back(i < 1000 ? "big" : i < 1050 ? "left" : "right");
  // The small categories run out after 50 turns each, which leaves 1000 - 50 - 50 = 900 places for
  // the large one.
  auto sample = ClusterSample(categories);
  ASSERT_EQ(sample.size(), 1000u);
  std::vector<int> taken(1100, 0);
  for (auto i : sample) taken[i]++;
  // Counting how often each index was taken catches duplicates as well as gaps.
  for (int i = 0; i < 1100; ++i) EXPECT_EQ(taken[std::size_t(i)], (i < 900 || i >= 1000) ? 1 : 0) << i;
  // Round robin: big, left, right, big, left, right ...
  EXPECT_EQ(std::vector<std::size_t>(sample.begin(), sample.begin() + 6),
            (std::vector<std::size_t>{0, 1000, 1050, 1, 1001, 1051}));

  // With fewer photos than the sample holds, all are taken; here the turns x, y, x happen to match
  // the input order.
  EXPECT_EQ(ClusterSample({"x", "y", "x"}), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(Cluster, GradientMatchesTheDerivativeOfTheDivergence) {
  // The objective the gradient descends: KL(P || Q) over ordered pairs, P and Q summing to 1.
  const std::size_t m = 4;
  std::vector<double> P(m * m, 0.0);
  // Only the upper triangle is filled. Its sum is 12, doubled to 24 for ordered pairs, so the
  // first pair gets 3 / 24 = 0.125 in both directions. Each pair needs a positive weight because
  // the divergence takes its logarithm.
  const double raw[4][4] = {{0, 3, 1, 1}, {0, 0, 2, 1}, {0, 0, 0, 4}, {0, 0, 0, 0}};
  double total = 0;
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b) total += 2 * raw[a][b];
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b) P[a * m + b] = P[b * m + a] = raw[a][b] / total;
  std::vector<Vec3> y = {{0.1, -0.3, 0.2}, {0.5, 0.1, -0.1}, {-0.4, 0.2, 0.3}, {0.2, 0.6, -0.5}};

  // Closeness in the layout is 1 / (1 + squared distance), divided by its sum Z over ordered
  // pairs. Each unordered pair is visited once, hence the factors of 2, and the diagonal is left
  // out because its P is zero.
  auto divergence = [&](const std::vector<Vec3>& at) {
    double Z = 0;
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = a + 1; b < m; ++b) {
        double d = 0;
        for (int k = 0; k < 3; ++k) d += (at[a][k] - at[b][k]) * (at[a][k] - at[b][k]);
        Z += 2 / (1 + d);
      }
    double kl = 0;
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = a + 1; b < m; ++b) {
        double d = 0;
        for (int k = 0; k < 3; ++k) d += (at[a][k] - at[b][k]) * (at[a][k] - at[b][k]);
        double q = 1 / (1 + d) / Z;
        kl += 2 * P[a * m + b] * std::log(P[a * m + b] / q);
      }
    return kl;
  };

  std::vector<Vec3> gradient;
  std::vector<double> scratch;
  // The gradient and scratch vectors are passed in empty, so the function has to size them itself.
  // The argument 1 means no exaggeration.
  ASSERT_GT(TsneGradient(P, y, 1, gradient, scratch), 0);
  for (std::size_t i = 0; i < m; ++i) {
    for (int k = 0; k < 3; ++k) {
      // A central difference: one coordinate is moved 1e-6 each way and the change divided by
      // 2e-6. Its error shrinks with the square of the step, which leaves the tolerance mainly for
      // rounding.
      auto up = y, down = y;
      up[i][k] += 1e-6;
      down[i][k] -= 1e-6;
      EXPECT_NEAR(gradient[i][k], (divergence(up) - divergence(down)) / 2e-6, 1e-6) << i << "," << k;
    }
  }
  // Exaggeration scales only the attraction: with P zero, it changes nothing.
  std::vector<Vec3> repulsion, exaggerated;
  std::vector<double> zero(m * m, 0.0);
  TsneGradient(zero, y, 1, repulsion, scratch);
  TsneGradient(zero, y, 4, exaggerated, scratch);
  EXPECT_EQ(repulsion, exaggerated);
}

TEST(Cluster, SeparatesTwoGroupsAndGivesTheSameSceneTwice) {
  std::mt19937 rng(7);
  // Both blobs draw from the same generator, so the order of these two calls decides the vectors
  // they get.
  auto photos = blob("r", "reds", 0, 40, rng);
  auto blues = blob("b", "blues", 3, 40, rng);
  // Reds take indexes 0 to 39 and blues 40 to 79; the centre and distance checks below rely on
  // this split.
  photos.insert(photos.end(), blues.begin(), blues.end());

  common::Context ctx;
  Scene scene, again;
  Cluster(ctx, photos, 8, scene);
  Cluster(ctx, photos, 8, again);
  ASSERT_EQ(scene.Points.size(), 80u);
  for (std::size_t i = 0; i < scene.Points.size(); ++i) {
    // Compared exactly, not within a tolerance: the layout must depend on the input alone.
    EXPECT_EQ(scene.Points[i].XYZ, again.Points[i].XYZ);
    EXPECT_LE(radius(scene.Points[i]), 8 + 1e-9);
  }

  // Every photo lies nearer the centre of its own group than the other's.
  auto centre = [&](int from) {
    // The sums are added straight into a new point, so this relies on its coordinates starting at
    // zero.
    Point c;
    for (int i = from; i < from + 40; ++i)
      for (int k = 0; k < 3; ++k) c.XYZ[k] += scene.Points[std::size_t(i)].XYZ[k] / 40;
    return c;
  };
  Point red = centre(0), blue = centre(40);
  for (int i = 0; i < 80; ++i) {
    const Point& p = scene.Points[std::size_t(i)];
    EXPECT_LT(distance(p, i < 40 ? red : blue), distance(p, i < 40 ? blue : red)) << p.ID;
  }
  // Links join photos of one category only, each under 3 apart, at most 20 per category.
  std::map<std::string, int> links;
  for (const auto& e : scene.Edges) {
    EXPECT_EQ(scene.Points[std::size_t(e.A)].Group, scene.Points[std::size_t(e.B)].Group);
    EXPECT_LT(distance(scene.Points[std::size_t(e.A)], scene.Points[std::size_t(e.B)]), 3);
    // With A below B, a pair is listed in one direction only and no photo links to itself.
    EXPECT_LT(e.A, e.B);
    links[scene.Points[std::size_t(e.A)].Group]++;
  }
  EXPECT_GT(links["reds"], 0);
  EXPECT_LE(links["reds"], 20);
  EXPECT_LE(links["blues"], 20);
}

// A small selection still follows similarity: with a perplexity near the sample size every
// affinity would be the same and two identical photos could land anywhere.
TEST(Cluster, IdenticalPhotosLandTogetherInASmallSelection) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::normal_distribution<float> spread(0, 1);
    std::vector<catalog::Embedding> photos;
    for (int i = 0; i < 9; ++i) {
      std::vector<float> v(8);
      for (auto& x : v) x = spread(rng);
      photos.push_back(embedding("p" + std::to_string(i), "", v));
    }
    photos.push_back(photos[0]);
    photos.back().ID = "copy";

    common::Context ctx;
    Scene scene;
    Cluster(ctx, photos, 8, scene);
    ASSERT_EQ(scene.Points.size(), 10u);
    // The copy is the original's nearest point, near enough for a category link (under 3).
    const Point& original = scene.Points[0];
    const double together = distance(original, scene.Points[9]);
    EXPECT_LT(together, 3);
    for (std::size_t i = 1; i < 9; ++i) EXPECT_LT(together, distance(original, scene.Points[i])) << i;
  }
}

TEST(Cluster, PhotosBeyondTheSampleSitBesideTheirNearestSampledPhoto) {
  // 1001 photos of one category: the last is left out of the sample and copies the position of
  // its twin (the same vector), within the jitter.
  std::mt19937 rng(11);
  auto photos = blob("p", "", 0, 1000, rng);
  // Decoding the stored bytes gives back the very vector that photo 417 was built from, so its
  // distance to the new photo is zero.
  std::vector<float> twin = catalog::DecodeVector(photos[417].Data, 8);
  photos.push_back(embedding("z", "", twin));
  Scene scene;
  Cluster(common::Context(), photos, 8, scene);
  ASSERT_EQ(scene.Points.size(), 1001u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(scene.Points[1000].XYZ[k], scene.Points[417].XYZ[k], 0.02);
  // The jitter must move the copy at least a little, or the two photos would lie on the same spot.
  EXPECT_NE(scene.Points[1000].XYZ, scene.Points[417].XYZ);
}

TEST(Cluster, CancellationKeepsWhatWasMade) {
  std::stop_source stop;
  stop.request_stop();
  std::mt19937 rng(3);
  Scene scene;
  EXPECT_THROW(Cluster(common::Context(stop.get_token()), blob("p", "", 0, 10, rng), 8, scene), common::Cancelled);
  // The points reach the caller although the call threw, because they are written to the caller's
  // scene and not returned.
  EXPECT_EQ(scene.Points.size(), 10u);
}

// Builds the tag map from literals. A photo with an empty tag list would get no entry, since the
// map is touched only when a tag is added.
std::map<std::string, std::vector<PhotoTag>> tagged(
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& photos) {
  std::map<std::string, std::vector<PhotoTag>> out;
  for (const auto& [id, tags] : photos) {
    for (const auto& [name, source] : tags) out[id].push_back({name, source});
  }
  return out;
}

TEST(Nebula, CountsNamesOncePerPhotoAndPairsOfKeptNames) {
  auto tags = tagged({
      {"p1", {{"face", "face"}, {"face", "face"}, {"face", "face"}, {"has face", "face"}, {"beach", "scene"}}},
      {"p2", {{"beach", "scene"}, {"beach", "ocr"}, {"dog", "animal"}}},
      {"p3", {{"beach", "scene"}, {"dog", "animal"}, {"face", "face"}}},
      {"p4", {{"rare", "scene"}}},
  });
  Scene scene;
  // Minimums of 0 keep every name, but a pair must still share a photo to be linked: rare is alone
  // on p4 and has no edge. The three face tags on p1 count once, so face weighs 2, from p1 and p3.
  Nebula(common::Context(), tags, 0, 0, scene);
  std::vector<std::tuple<std::string, std::string, double>> points;
  for (const auto& p : scene.Points) {
    points.emplace_back(p.Label, p.Group, p.Weight);
    EXPECT_EQ(p.ID, "");
  }
  // By count, then name; a name's group is the smallest source it came from.
  EXPECT_EQ(points, (std::vector<std::tuple<std::string, std::string, double>>{{"beach", "ocr", 3},
                                                                               {"dog", "animal", 2},
                                                                               {"face", "face", 2},
                                                                               {"has face", "face", 1},
                                                                               {"rare", "scene", 1}}));
  std::vector<std::tuple<int64_t, int64_t, int64_t>> edges;
  for (const auto& e : scene.Edges) edges.emplace_back(e.A, e.B, e.Weight);
  // beach-dog 2, then the pairs of weight 1 by A then B.
  EXPECT_EQ(edges, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{
                       {0, 1, 2}, {0, 2, 2}, {0, 3, 1}, {1, 2, 1}, {2, 3, 1}}));

  // A name on exactly the minimum number of photos is kept; pairs below their minimum go.
  Nebula(common::Context(), tags, 2, 2, scene);
  // Beach, dog and face reach two photos. Of their pairs, dog and face share only p3, so just the
  // two links from beach remain.
  ASSERT_EQ(scene.Points.size(), 3u);
  EXPECT_EQ(scene.Points[2].Label, "face");
  ASSERT_EQ(scene.Edges.size(), 2u);

  Scene again;
  Nebula(common::Context(), tags, 2, 2, again);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(scene.Points[i].XYZ, again.Points[i].XYZ);
}

TEST(Nebula, KeepsThe150MostFrequentNamesAndThe200HeaviestPairs) {
  // Name k (0..199) is on 300 - k photos; all names of a photo co-occur.
  std::map<std::string, std::vector<PhotoTag>> tags;
  for (int photo = 0; photo < 300; ++photo) {
    auto& list = tags["p" + std::to_string(1000 + photo)];
    // Photo 0 carries all 200 names and photo 299 only the first. Name k is thus on photos 0 to
    // 299 - k, and the last name kept, tag1149, is on 151 of them.
    for (int k = 0; k < 200 && photo < 300 - k; ++k) list.push_back({"tag" + std::to_string(1000 + k), "scene"});
  }
  Scene scene;
  Nebula(common::Context(), tags, 1, 1, scene);
  ASSERT_EQ(scene.Points.size(), 150u);
  EXPECT_EQ(scene.Points.front().Label, "tag1000");
  EXPECT_EQ(scene.Points.back().Label, "tag1149");
  // Names are ordered by count, so a point's index equals its k. Pairs whose larger index is 1 to
  // 19 number 190, and the ten left come from the 20 pairs that end at index 20, so the cut falls
  // among equal weights.
  ASSERT_EQ(scene.Edges.size(), 200u);
  for (const auto& e : scene.Edges) {
    EXPECT_LT(e.B, 150);
    // A pair's count is that of its rarer name.
    EXPECT_EQ(e.Weight, 300 - e.B);
  }
  for (std::size_t i = 1; i < scene.Edges.size(); ++i) {
    const auto &a = scene.Edges[i - 1], &b = scene.Edges[i];
    // Ties go by A and then B. The comparison is strict, so a pair listed twice would fail too.
    EXPECT_TRUE(a.Weight > b.Weight || (a.Weight == b.Weight && (a.A < b.A || (a.A == b.A && a.B < b.B))));
  }
  for (const auto& p : scene.Points)
    for (double c : p.XYZ) EXPECT_TRUE(std::isfinite(c));
}

TEST(Pcg, IsRepeatableAndUniformStaysInRange) {
  // Equal arguments must give equal sequences, and different arguments different ones.
  Pcg a(23, 58), b(23, 58), c(41, 7);
  EXPECT_EQ(a.next(), b.next());
  EXPECT_NE(a.next(), c.next());
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    double u = a.uniform();
    ASSERT_GE(u, 0);
    // The upper end is excluded.
    ASSERT_LT(u, 1);
    sum += u;
  }
  // The mean of 10,000 uniform draws has a standard error of about 0.003, so 0.02 is a wide
  // margin. The arguments are constant, so the result does not vary between runs.
  EXPECT_NEAR(sum / 10000, 0.5, 0.02);
  double squares = 0;
  for (int i = 0; i < 10000; ++i) squares += std::pow(a.normal(), 2);
  // The mean square of standard normal draws is 1, with a standard error of about 0.014 for 10,000
  // of them.
  EXPECT_NEAR(squares / 10000, 1, 0.05);
}

}  // namespace
}  // namespace ondalux::library
