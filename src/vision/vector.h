#pragma once
// Distances between embedding vectors, the mixing of several vectors into one query, and the
// choice and ordering of targets by distance. Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ondalux::vision {

/// A target to compare against: a category, or a photo during search.
struct Rule {
  std::string ID;
  std::string Name;
  std::vector<float> Vector;  // unit length
  double Limit = 0;           // largest distance (exclusive) that still belongs; Rank ignores it
};

/// One result. JSON: {"id", "name", "distance"}.
struct Match {
  std::string ID;
  std::string Name;
  double Distance = 0;
};

/// Writes M as {"id", "name", "distance"}; an infinite distance becomes null. Never throws.
void to_json(nlohmann::ordered_json& j, const Match& m);
/// Reads the three keys; a missing or null distance reads as +∞. Throws nlohmann's type errors.
void from_json(const nlohmann::ordered_json& j, Match& m);

/// Returns a·b accumulated in double precision; the spans must have the same length.
double Dot(std::span<const float> a, std::span<const float> b);

/// Writes Dot(Q, row) of each of COUNT rows of MATRIX (rows of Q.size() floats, one after
/// another) to OUT, the same sums Dot gives.
void Dots(std::span<const float> q, const float* matrix, std::size_t count, double* out);
/// The same for the rows ROWS of MATRIX, in that order.
void Dots(std::span<const float> q, const float* matrix, std::span<const uint32_t> rows, double* out);

/// Returns √(2(1 − a·b)) with the dot product clamped to [−1, 1] (0 to 2 for unit vectors);
/// +∞ when the lengths differ or A is empty. Never throws.
double Distance(std::span<const float> a, std::span<const float> b);

/// Returns V scaled to unit length (computed in double). Throws common::Error
/// "invalid embedding norm" when the norm is zero, infinite or not a number.
std::vector<float> Unit(std::span<const float> v);

/// Returns the one vector unchanged, or the unit-length mean of several. Throws common::Error
/// "no inputs to embed" for none, "incompatible embeddings" for differing lengths, or Unit's.
std::vector<float> Mix(const std::vector<std::vector<float>>& vectors);

/// Returns the nearest rule strictly below its Limit (the earlier rule on a tie) and true;
/// with none, an empty Match with Distance +∞ and false.
std::pair<Match, bool> Winner(std::span<const float> v, const std::vector<Rule>& rules);

/// Returns every rule of V's length as a Match, nearest first; equal distances keep the rules'
/// order.
std::vector<Match> Rank(std::span<const float> v, const std::vector<Rule>& rules);

/// Returns how many leading entries of the ascending DISTANCES to keep: those below LIMIT, cut
/// (in adaptive mode, when more than 9) before the first unusually large gap, keeping at least 5.
std::size_t Cutoff(std::span<const double> distances, bool adaptive, double limit);

}  // namespace ondalux::vision
