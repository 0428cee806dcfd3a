#include "vision/vector.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/error.h"

namespace ondalux::vision {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// For unit vectors |a - b|² = 2 - 2 a·b, so a dot product of 1 gives 0 and -1 gives 2. Clamping
// keeps a product rounded just above 1 from making the root NaN.
double distanceOf(double dot) { return std::sqrt(2.0 * (1.0 - std::clamp(dot, -1.0, 1.0))); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const Match& m) {
  j = nlohmann::ordered_json{{"id", m.ID}, {"name", m.Name}, {"distance", m.Distance}};
}

void from_json(const nlohmann::ordered_json& j, Match& m) {
  m.ID = j.value("id", std::string());
  m.Name = j.value("name", std::string());
  m.Distance = j.contains("distance") && j["distance"].is_number() ? j["distance"].get<double>() : kInfinity;
}

// Wider vector registers where the processor has them; the sums are the same either way.
__attribute__((target_clones("avx2", "default"))) double Dot(std::span<const float> a, std::span<const float> b) {
  // Eight independent partial sums let the compiler use vector registers for the loop;
  // every product and sum is still taken in double.
  constexpr std::size_t kLanes = 8;
  double acc[kLanes] = {};
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) acc[k] += double(a[i + k]) * double(b[i + k]);
  }
  double sum = 0;
  // Takes the elements left after the full blocks: with n = 19, two blocks cover 16 and this adds
  // 3.
  for (; i < n; ++i) sum += double(a[i]) * double(b[i]);
  for (double x : acc) sum += x;
  return sum;
}

namespace {

#if defined(__x86_64__)
// Dot of one row against WIDE, the query already widened to double, written out for AVX2: Dot's
// eight partial sums in two registers of four, added up in Dot's order, so that the result is
// equal to Dot's bit for bit (multiplies and adds stay apart, no fused multiply-add, as in Dot).
// Rows go one at a time: the products are limited by memory, and reading several rows side by
// side was slower than one stream.
__attribute__((target("avx2"))) double dotAvx2(const double* wide, const float* row, std::size_t n) {
  constexpr std::size_t kLanes = 8;
  __m256d low = _mm256_setzero_pd(), high = low;
  const std::size_t body = n - n % kLanes;
  for (std::size_t i = 0; i < body; i += kLanes) {
    low = _mm256_add_pd(low, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(row + i)), _mm256_loadu_pd(wide + i)));
    high =
        _mm256_add_pd(high, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(row + i + 4)), _mm256_loadu_pd(wide + i + 4)));
  }
  double acc[kLanes];
  _mm256_storeu_pd(acc, low);
  _mm256_storeu_pd(acc + 4, high);
  double sum = 0;
  for (std::size_t i = body; i < n; ++i) sum += double(row[i]) * wide[i];
  for (double x : acc) sum += x;
  return sum;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// Dot of Q with the COUNT rows ROW(0) .. ROW(COUNT - 1), with one check of the processor for all.
template <class RowAt>
void dotsOf(std::span<const float> q, std::size_t count, const RowAt& rowAt, double* out) {
  const std::size_t n = q.size();
#if defined(__x86_64__)
  if (haveAvx2()) {
    // Widening a float to double is exact, so the products are those of Dot.
    const std::vector<double> wide(q.begin(), q.end());
    for (std::size_t r = 0; r < count; ++r) out[r] = dotAvx2(wide.data(), rowAt(r), n);
    return;
  }
#endif
  for (std::size_t r = 0; r < count; ++r) out[r] = Dot({rowAt(r), n}, q);
}

}  // namespace

void Dots(std::span<const float> q, const float* matrix, std::size_t count, double* out) {
  const std::size_t n = q.size();
  dotsOf(
      q, count, [&](std::size_t r) { return matrix + r * n; }, out);
}

void Dots(std::span<const float> q, const float* matrix, std::span<const uint32_t> rows, double* out) {
  const std::size_t n = q.size();
  dotsOf(
      q, rows.size(), [&](std::size_t r) { return matrix + std::size_t(rows[r]) * n; }, out);
}

double Distance(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return kInfinity;
  return distanceOf(Dot(a, b));
}

std::vector<float> Unit(std::span<const float> v) {
  double sum = Dot(v, v);
  // The negated test also catches NaN, along with zero and empty vectors.
  if (!(sum > 0) || std::isinf(sum)) throw common::Error("invalid embedding norm");
  double norm = std::sqrt(sum);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(double(v[i]) / norm);
  return out;
}

std::vector<float> Mix(const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty()) throw common::Error("no inputs to embed");
  // A single vector is returned as it is, without normalizing.
  if (vectors.size() == 1) return vectors.front();
  std::size_t n = vectors.front().size();
  std::vector<double> sum(n, 0.0);
  for (const auto& v : vectors) {
    if (v.size() != n) throw common::Error("incompatible embeddings");
    for (std::size_t i = 0; i < n; ++i) sum[i] += v[i];
  }
  std::vector<float> mean(n);
  for (std::size_t i = 0; i < n; ++i) mean[i] = static_cast<float>(sum[i] / double(vectors.size()));
  // Averaging shortens the result: (1,0) and (0,1) give (0.5,0.5), rescaled to about
  // (0.707,0.707). Vectors that cancel out make Unit throw.
  return Unit(mean);
}

std::pair<Match, bool> Winner(std::span<const float> v, const std::vector<Rule>& rules) {
  const Rule* winner = nullptr;
  double best = kInfinity;
  for (const Rule& r : rules) {
    double d = Distance(v, r.Vector);
    // Strict comparisons keep the earlier rule on a tie and reject NaN and infinite distances.
    if (d < r.Limit && d < best) {
      winner = &r;
      best = d;
    }
  }
  if (!winner) return {Match{{}, {}, kInfinity}, false};
  return {Match{winner->ID, winner->Name, best}, true};
}

std::vector<Match> Rank(std::span<const float> v, const std::vector<Rule>& rules) {
  std::vector<Match> out;
  out.reserve(rules.size());
  for (const Rule& r : rules) {
    double d = Distance(v, r.Vector);
    // Besides length mismatches this drops vectors holding NaN, whose distance has no place
    // in an order (sorting it would break the comparison's rules).
    if (!std::isfinite(d)) continue;
    out.push_back(Match{r.ID, r.Name, d});
  }
  // Stable sorting leaves equally distant matches in rule order.
  std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.Distance < b.Distance; });
  return out;
}

std::size_t Cutoff(std::span<const double> distances, bool adaptive, double limit) {
  // The binary search needs ascending distances; one equal to LIMIT is excluded.
  auto first =
      std::lower_bound(distances.begin(), distances.end(), limit, [](double d, double lim) { return d < lim; });
  std::size_t n = static_cast<std::size_t>(first - distances.begin());
  if (!adaptive || n <= 9) return n;
  double sum = 0;
  for (std::size_t i = 1; i < n; ++i) sum += distances[i] - distances[i - 1];
  double mean = sum / double(n - 1);
  double squares = 0;
  for (std::size_t i = 1; i < n; ++i) {
    double dev = (distances[i] - distances[i - 1]) - mean;
    squares += dev * dev;
  }
  // A gap stands out when it exceeds the mean by two standard deviations. Eight gaps of 0.01 and
  // one of 0.10 give 0.02 + 2 × 0.028, about 0.077, so the list is cut at the large gap.
  double threshold = mean + 2 * std::sqrt(squares / double(n - 1));
  // Starting at 5 means that an adaptive cut keeps at least five entries.
  for (std::size_t j = 5; j < n; ++j) {
    if (distances[j] - distances[j - 1] > threshold) return j;
  }
  return n;
}

}  // namespace ondalux::vision
