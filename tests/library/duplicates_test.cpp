/*
 * Tests the search for near-duplicate photos at the three accepted distance presets. Small
 * hand-placed vectors in the plane check grouping, spans and keys, and a larger clustered set
 * checks the pair scan against a slow comparison of every pair. Helpers turn plain vectors into
 * embeddings with ids in index order, so that an expected group can be written as a list of ids.
 * Refused input, cancellation and the size limit are covered as well.
 */
#include "library/duplicates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "catalog/embeddings.h"
#include "common/error.h"
#include "vision/vector.h"

namespace ondalux::library {
namespace {

using Vectors = std::vector<std::vector<float>>;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Photo ids in index order: "p00", "p01" ...
std::string idOf(std::size_t i) { return "p" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

// Digests differ by index even where vectors are equal, so a group key built from the wrong
// members would not match.
std::vector<catalog::Embedding> embeddingsOf(const Vectors& vectors) {
  std::vector<catalog::Embedding> out;
  for (std::size_t i = 0; i < vectors.size(); ++i)
    out.push_back({idOf(i), "", "", catalog::EncodeVector(vectors[i]), "digest-" + std::to_string(i)});
  return out;
}

// A unit vector in the plane at the angle whose chord (the distance) from angle 0 is CHORD.
double angleOf(double chord) { return 2 * std::asin(chord / 2); }
std::vector<float> at(double angle) {
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

std::vector<std::vector<std::string>> membersOf(const std::vector<DuplicateGroup>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(g.Photos);
  return out;
}

// Returns an empty string when nothing is thrown, so a refusal that fails to happen shows up as a
// mismatch with the expected message.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Every pair below PRESET by comparing the unit vectors one pair at a time in double.
Pairs bruteForce(const Vectors& vectors, double preset) {
  // Vectors are scaled to unit length first, as the presets are chord lengths on the unit sphere.
  // Pairs come out with i below j and sorted by i then j, and callers compare the list element by
  // element, so this order is part of the expectation.
  Vectors units;
  for (const auto& v : vectors) units.push_back(vision::Unit(v));
  Pairs out;
  for (uint32_t i = 0; i < units.size(); ++i)
    for (uint32_t j = i + 1; j < units.size(); ++j)
      if (vision::Distance(units[i], units[j]) < preset) out.emplace_back(i, j);
  return out;
}

TEST(DuplicatesTest, GroupsAreTheConnectedComponentsOfCloserThanThePreset) {
  const double a5 = angleOf(0.05), a7 = angleOf(0.07), a10 = angleOf(0.10);
  // The float pair nearest below and nearest above distance 0.08 from (1, 0).
  const std::vector<float> justBelow = {0x1.fe5c92p-1f, 0x1.476aep-4f};
  const std::vector<float> justAbove = {0x1.fe5c90p-1f, 0x1.476ba8p-4f};
  // These two checks guard the cases below: if the rounded vectors fell on the wrong side of 0.08,
  // the boundary cases would no longer test the boundary.
  ASSERT_LT(vision::Distance(std::vector<float>{1, 0}, vision::Unit(justBelow)), 0.08);
  ASSERT_GT(vision::Distance(std::vector<float>{1, 0}, vision::Unit(justAbove)), 0.08);
  struct Case {
    const char* name;
    Vectors vectors;
    double preset;
    std::vector<std::vector<std::string>> groups;
    // The span is the largest distance between two members, not the longest link. In the chain
    // each link is 0.05, but the ends are 2 * sin(a5), about 0.09997, apart, which is more than
    // the preset of 0.08.
    std::vector<double> spans;
  };
  const Case cases[] = {
      {"a chain joins ends farther apart than the preset",
       {at(0), at(a5), at(2 * a5)},
       0.08,
       {{"p00", "p01", "p02"}},
       {2 * std::sin(a5)}},
      {"identical vectors at the narrowest preset", {{3, 4}, {0.6f, 0.8f}, {-4, 3}}, 0.08, {{"p00", "p01"}}, {0}},
      {"identical vectors at the widest preset", {{3, 4}, {0.6f, 0.8f}, {-4, 3}}, 0.18, {{"p00", "p01"}}, {0}},
      {"a pair at 0.10 is apart at 0.08", {at(0), at(a10)}, 0.08, {}, {}},
      {"a pair at 0.10 is together at 0.12", {at(0), at(a10)}, 0.12, {{"p00", "p01"}}, {0.10}},
      {"just below the preset", {{1, 0}, justBelow}, 0.08, {{"p00", "p01"}}, {0.08}},
      {"just above the preset", {{1, 0}, justAbove}, 0.08, {}, {}},
      {"a photo as close to two others joins them",
       {at(-a7), at(0), at(a7)},
       0.08,
       {{"p00", "p01", "p02"}},
       {2 * std::sin(a7)}},
      {"opposite and orthogonal vectors", {{1, 0}, {-1, 0}, {0, 1}}, 0.18, {}, {}},
      {"separate groups in the order of their first member",
       {at(2), at(0), at(2 + a5), at(a5), at(1)},
       0.08,
       {{"p00", "p02"}, {"p01", "p03"}},
       {0.05, 0.05}},
      {"a single vector", {{1, 2}}, 0.12, {}, {}},
      {"no vectors", {}, 0.12, {}, {}},
  };
  for (const auto& c : cases) {
    auto embeddings = embeddingsOf(c.vectors);
    auto groups = Duplicates(common::Context(), embeddings, 2, c.preset);
    EXPECT_EQ(membersOf(groups), c.groups) << c.name;
    // The group comparison above does not stop the test on failure, so the loop is bounded by both
    // lists to stay in range when their lengths differ.
    for (std::size_t g = 0; g < groups.size() && g < c.spans.size(); ++g) {
      EXPECT_NEAR(groups[g].Span, c.spans[g], 1e-6) << c.name;
      // Rebuilds the member list from ids and digests, so that the group's key can be compared
      // with one computed independently.
      std::vector<catalog::DuplicateMember> members;
      for (const auto& e : embeddings)
        for (const auto& id : groups[g].Photos)
          if (e.ID == id) members.push_back({e.ID, e.Digest});
      EXPECT_EQ(groups[g].Key, catalog::DuplicateKey(members)) << c.name;
      EXPECT_FALSE(groups[g].Review) << c.name;
    }
  }
}

TEST(DuplicatesTest, RefusalsReturnNoGroups) {
  // Eight zero bytes are two float zeros, the right size for dimension 2, so this input passes the
  // size check and is refused for its norm.
  const std::string zeros(8, '\0');
  struct Case {
    const char* name;
    std::vector<catalog::Embedding> embeddings;
    double preset;
    const char* message;
  };
  const Case cases[] = {
      {"a preset other than the three", embeddingsOf({{1, 0}, {1, 0}}), 0.1, kChoosePreset},
      {"a preset of 0", embeddingsOf({{1, 0}, {1, 0}}), 0, kChoosePreset},
      {"a blob of another dimension", embeddingsOf({{1, 0}, {1, 0, 0}}), 0.12, "invalid embedding size"},
      {"a zero vector", {{"a", "", "", zeros, ""}, {"b", "", "", zeros, ""}}, 0.12, "invalid embedding norm"},
      {"a vector that is not finite", embeddingsOf({{1, 0}, {INFINITY, 0}}), 0.12, "invalid embedding norm"},
      {"one embedding too many", embeddingsOf(Vectors(kDuplicateLimit + 1, {1, 0})), 0.12, kNarrowSelection},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { Duplicates(common::Context(), c.embeddings, 2, c.preset); }), c.message) << c.name;

  // The stop is requested before the call, so the scan has to notice it by itself even with only
  // two vectors.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Duplicates(common::Context(stop.get_token()), embeddingsOf({{1, 0}, {1, 0}}), 2, 0.12),
               common::Cancelled);
}

TEST(DuplicatesTest, TheLimitItselfIsScanned) {
  // Every vector one of ten directions far apart: ten groups of two thousand.
  Vectors vectors;
  // The directions are 0.6 radians apart, a chord of about 0.59, and the gap from 5.4 back round
  // to 0 is wider still. No two directions can join even at 0.18.
  for (std::size_t i = 0; i < kDuplicateLimit; ++i) vectors.push_back(at(0.6 * double(i % 10)));
  auto groups = Duplicates(common::Context(), embeddingsOf(vectors), 2, 0.18);
  ASSERT_EQ(groups.size(), 10u);
  for (const auto& g : groups) EXPECT_EQ(g.Photos.size(), 2000u);
}

// Clustered vectors with pairs placed just inside and just outside each preset, in a dimension
// and a count that fill no whole block, so that the edges of the scan are reached.
Vectors clustered(std::size_t count, std::size_t dimension, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  Vectors out;
  // Each pass adds a centre and 18 neighbours, from three presets times six offsets. For 389
  // vectors that takes 21 passes, 399 vectors, and the surplus is cut off at the end.
  while (out.size() < count) {
    std::vector<float> centre(dimension);
    for (auto& x : centre) x = normal(random);
    centre = vision::Unit(centre);
    out.push_back(centre);
    for (double preset : {0.08, 0.12, 0.18})
      for (double offset : {-2e-4, -1e-7, -1e-8, 1e-8, 1e-7, 2e-4}) {
        std::vector<float> away(dimension);
        for (auto& x : away) x = normal(random);
        // The part of AWAY orthogonal to the centre, scaled so the chord is preset + offset.
        double along = vision::Dot(away, centre);
        for (std::size_t k = 0; k < dimension; ++k) away[k] -= static_cast<float>(along) * centre[k];
        away = vision::Unit(away);
        double angle = angleOf(preset + offset);
        // Turning the centre by the angle towards an orthogonal unit vector keeps unit length and
        // gives the wanted chord. Rounding to float may push the smallest offsets across the
        // preset, so the expected pairs come from bruteForce and not from the sign of the offset.
        std::vector<float> v(dimension);
        for (std::size_t k = 0; k < dimension; ++k)
          v[k] = static_cast<float>(std::cos(angle) * centre[k] + std::sin(angle) * away[k]);
        out.push_back(v);
      }
  }
  out.resize(count);
  return out;
}

TEST(DuplicatesTest, PairsAreThoseOfTheDoublePrecisionComparisonWhateverTheThreads) {
  const Vectors vectors = clustered(389, 37, 11);
  for (double preset : {0.08, 0.12, 0.18}) {
    const Pairs want = bruteForce(vectors, preset);
    // Guards against a vacuous test: with few or no close pairs, a scan that finds nothing could
    // pass.
    ASSERT_GT(want.size(), 40u);
    UnitMatrix m(vectors, 37);
    std::set<std::vector<std::vector<std::string>>> groupings;
    for (int threads : {1, 2, 7}) {
      EXPECT_EQ(ClosePairs(common::Context(), m, preset, threads), want) << preset << " " << threads;
      // The final argument selects the portable scan, which must return the same pairs in the same
      // order as the default one.
      EXPECT_EQ(ClosePairs(common::Context(), m, preset, threads, true), want)
          << "portable " << preset << " " << threads;
      // Equal groupings collapse in the set, so a size of 1 means that the thread count changed
      // neither the groups nor their order.
      groupings.insert(membersOf(Duplicates(common::Context(), embeddingsOf(vectors), 37, preset, threads)));
    }
    EXPECT_EQ(groupings.size(), 1u) << preset;
  }
}

}  // namespace
}  // namespace ondalux::library
