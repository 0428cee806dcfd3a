/*
 * Checks the vector arithmetic and the rule matching built on it, using small hand-computed inputs
 * and one randomised comparison. Dot is the reference for the batched Dots, and Distance supplies
 * expected values for Winner, so a fault in either can show up in later tests too. Most tests walk
 * a table of named cases and put the name in a SCOPED_TRACE, so a failure says which row broke.
 * The tests share only constants and the error helper, and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "vision/vector.h"

namespace ondalux::vision {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Returns an empty string when nothing is thrown, so a missing error shows up as a mismatch with
// the expected message. Exceptions of other types pass through and fail the test.
std::string errorOf(auto&& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.what();
  }
  return "";
}

// The blocked products over a matrix equal Dot bit for bit, for lengths with and without a tail
// past the eight lanes and row counts with and without a remainder past the blocks of four.
TEST(VectorTest, DotsOverAMatrixEqualDot) {
  // The fixed seed repeats the same inputs on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(3);
  // Magnitudes far apart, so that any change in the order of the sums shows in the last bits.
  std::uniform_real_distribution<float> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-12, 12);
  auto value = [&] { return std::ldexp(mantissa(rng), exponent(rng)); };
  for (std::size_t dimension : {1u, 7u, 8u, 13u, 512u, 768u, 771u}) {
    for (std::size_t count : {1u, 3u, 4u, 9u, 42u}) {
      SCOPED_TRACE(std::to_string(dimension) + " x " + std::to_string(count));
      std::vector<float> matrix(dimension * count), q(dimension);
      for (auto& x : matrix) x = value();
      for (auto& x : q) x = value();
      std::vector<double> all(count);
      Dots(q, matrix.data(), count, all.data());
      std::vector<uint32_t> rows;
      // Rows run backwards with gaps, so the overload taking indices cannot pass by reading
      // consecutive rows: a count of 9 gives 8, 6, 5, 3, 2, 0. The test before the decrement lets
      // the unsigned counter stop at zero.
      for (std::size_t r = count; r-- > 0;)
        if (r % 3 != 1) rows.push_back(static_cast<uint32_t>(r));
      std::vector<double> some(rows.size());
      Dots(q, matrix.data(), rows, some.data());
      for (std::size_t r = 0; r < count; ++r)
        EXPECT_EQ(all[r], Dot(q, std::span<const float>(matrix).subspan(r * dimension, dimension))) << r;
      // Results follow the order of the index list, not of the matrix: entry i belongs to row
      // rows[i].
      for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(some[i], all[rows[i]]) << rows[i];
    }
  }
}

TEST(VectorTest, Distance) {
  // 0.6f² + 0.8f² computed exactly is slightly above 1: only the clamp keeps this at 0.
  const std::vector<float> v = {0.6f, 0.8f};
  // Guards the first case below: if the product did not exceed 1, that case would pass without
  // needing the clamp.
  ASSERT_GT(Dot(v, v), 1.0);
  struct Case {
    const char* name;
    std::vector<float> a, b;
    double want;
  };
  // For unit vectors the distance is sqrt(2 - 2 * dot): a product of 0 gives sqrt(2), and -1 gives
  // 2. Vectors that can't be compared, including two empty ones, are infinitely far apart rather
  // than an error.
  const std::vector<Case> cases = {
      {"identical", v, v, 0.0},           {"orthogonal", {1, 0}, {0, 1}, std::sqrt(2.0)},
      {"opposite", {0, 1}, {0, -1}, 2.0}, {"lengths differ", {1, 0}, {1, 0, 0}, kInf},
      {"first empty", {}, {}, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Distance(c.a, c.b), c.want);
  }
}

TEST(VectorTest, Unit) {
  std::vector<float> u = Unit(std::vector<float>{3, 4});
  EXPECT_EQ(u, (std::vector<float>{0.6f, 0.8f}));
  // Elements too large to square in single precision still normalise.
  std::vector<float> big = Unit(std::vector<float>{3e30f, 4e30f});
  // The squares, 9e60 and 1.6e61, far exceed the float maximum of about 3.4e38, while the norm of
  // 5e30 fits.
  EXPECT_FLOAT_EQ(big[0], 0.6f);
  EXPECT_FLOAT_EQ(big[1], 0.8f);

  // The norms here are zero, zero, NaN and infinity; each must be rejected with the same message.
  const std::vector<std::vector<float>> bad = {{}, {0, 0}, {kNaN, 1}, {std::numeric_limits<float>::infinity(), 1}};
  for (const auto& v : bad) EXPECT_EQ(errorOf([&] { Unit(v); }), "invalid embedding norm");
}

TEST(VectorTest, Mix) {
  // One input comes back as it is, not normalised.
  EXPECT_EQ(Mix({{3, 4}}), (std::vector<float>{3, 4}));
  // A vector and its triple point the same way.
  std::vector<float> same = Mix({{0.6f, 0.8f}, {1.8f, 2.4f}});
  EXPECT_FLOAT_EQ(same[0], 0.6f);
  EXPECT_FLOAT_EQ(same[1], 0.8f);
  // Raw vectors weigh by their norm: the mean of (1, 0) and (0, 3) is (0.5, 1.5).
  std::vector<float> weighted = Mix({{1, 0}, {0, 3}});
  // The mean has norm sqrt(2.5), and 0.5 / sqrt(2.5) equals 1 / sqrt(10). Normalising the inputs
  // first would give two equal components instead.
  EXPECT_FLOAT_EQ(weighted[0], float(1 / std::sqrt(10.0)));
  EXPECT_FLOAT_EQ(weighted[1], float(3 / std::sqrt(10.0)));

  EXPECT_EQ(errorOf([] { Mix({}); }), "no inputs to embed");
  EXPECT_EQ(errorOf([] { Mix({{1, 0}, {1, 0, 0}}); }), "incompatible embeddings");
  // Opposite vectors cancel to a zero mean, which has no direction, hence the same message as from
  // Unit.
  EXPECT_EQ(errorOf([] { Mix({{1, 0}, {-1, 0}}); }), "invalid embedding norm");
}

TEST(VectorTest, Winner) {
  const std::vector<float> q = {1, 0};
  const double orth = std::sqrt(2.0);
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    bool found;
    std::string id;
    double distance;
  };
  // The last number in a rule is its own limit, which the distance must stay strictly below. In
  // the first case all three rules qualify, at about 1.41, 0.89 and 2, so the nearest decides. In
  // the third, a distance of 0 fails a limit of 0, leaving the farther rule to win.
  const std::vector<Case> cases = {
      {"nearest below its limit",
       {{"a", "A", {0, 1}, 2}, {"b", "B", {0.6f, 0.8f}, 2}, {"c", "C", {-1, 0}, 3}},
       true,
       "b",
       Distance(q, std::vector<float>{0.6f, 0.8f})},
      {"limit is exclusive", {{"a", "A", {0, 1}, orth}}, false, "", kInf},
      {"nearer rule over its limit loses", {{"a", "A", {1, 0}, 0}, {"b", "B", {0, 1}, 1.5}}, true, "b", orth},
      {"tie goes to the first", {{"a", "A", {0, 1}, 2}, {"b", "B", {0, -1}, 2}}, true, "a", orth},
      {"other length never wins", {{"a", "A", {1, 0, 0}, 10}}, false, "", kInf},
      {"no rules", {}, false, "", kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, found] = Winner(q, c.rules);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(m.ID, c.id);
    EXPECT_DOUBLE_EQ(m.Distance, c.distance);
    if (found) {
      // Ids in the table are single lowercase letters and names their capitals, so this shows that
      // id and name come from the same rule.
      EXPECT_EQ(m.Name, std::string(1, char(c.id[0] - 'a' + 'A')));
    }
  }
}

TEST(VectorTest, RankIsStableAndSkipsOtherLengths) {
  const std::vector<float> q = {1, 0};
  // Every limit is 0, yet rules at distances up to 2 are expected back: ranking ignores limits.
  // The three ties are spread among other rules to expose an unstable sort, and the NaN vector
  // must be left out like the short one.
  const std::vector<Rule> rules = {
      {"far", "", {-1, 0}, 0},  {"tie1", "", {0, 1}, 0},   {"short", "", {1}, 0},   {"near", "", {1, 0}, 0},
      {"tie2", "", {0, -1}, 0}, {"nan", "", {kNaN, 0}, 0}, {"tie3", "", {0, 1}, 0},
  };
  std::vector<std::string> ids;
  std::vector<double> distances;
  for (const Match& m : Rank(q, rules)) {
    ids.push_back(m.ID);
    distances.push_back(m.Distance);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"near", "tie1", "tie2", "tie3", "far"}));
  EXPECT_TRUE(std::is_sorted(distances.begin(), distances.end()));
  EXPECT_DOUBLE_EQ(distances.back(), 2.0);
}

TEST(VectorTest, Cutoff) {
  const double step = 0.0625;  // exact in binary, so equal gaps compare equal
  auto even = [&](int n) {
    std::vector<double> d;
    for (int i = 0; i < n; ++i) d.push_back(i * step);
    return d;
  };
  // Twelve distances, steps of `step` except one jump of 1.0 before entry JUMP.
  auto jumpAt = [&](int jump) {
    std::vector<double> d = {0};
    // A jump at 7 gives 0 to 0.375 in entries 0 to 6, then 1.375 to 1.625 in entries 7 to 11.
    for (int i = 1; i < 12; ++i) d.push_back(d.back() + (i == jump ? 1.0 : step));
    return d;
  };
  struct Case {
    const char* name;
    std::vector<double> distances;
    bool adaptive;
    double limit;
    std::size_t want;
  };
  // The limit applies first and is exclusive. With the jump at 7, a limit equal to entry 9 leaves
  // nine distances, too few for a cut; entry 10 leaves ten, and the jump then reduces them to 7. A
  // limit of 5 exceeds every distance here, so those cases isolate the adaptive rule.
  const std::vector<Case> cases = {
      {"empty", {}, true, 1, 0},
      {"limit below all", even(12), false, -1, 0},
      {"limit above all", even(12), false, 5, 12},
      {"limit is exclusive", even(12), false, 4 * step, 4},
      {"even gaps are never cut", even(12), true, 5, 12},
      {"jump cuts in adaptive mode", jumpAt(7), true, 5, 7},
      {"jump kept without adaptive mode", jumpAt(7), false, 5, 12},
      {"jump before the fifth entry is not cut", jumpAt(3), true, 5, 12},
      {"jump at the fifth entry cuts", jumpAt(5), true, 5, 5},
      {"nine below the limit are never cut", jumpAt(7), true, jumpAt(7)[9], 9},
      {"ten below the limit may be cut", jumpAt(7), true, jumpAt(7)[10], 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cutoff(c.distances, c.adaptive, c.limit), c.want);
  }
}

TEST(VectorTest, MatchJSON) {
  // The ordered type keeps keys as inserted, so the exact string also pins the field order; plain
  // json would sort them. 0.5 is exact in binary, which allows strict equality after the round
  // trip.
  nlohmann::ordered_json j = Match{"id1", "Cats", 0.5};
  EXPECT_EQ(j.dump(), R"({"id":"id1","name":"Cats","distance":0.5})");
  Match back = j.get<Match>();
  EXPECT_EQ(back.ID, "id1");
  EXPECT_EQ(back.Name, "Cats");
  EXPECT_EQ(back.Distance, 0.5);
}

}  // namespace
}  // namespace ondalux::vision
