/*
 * Builds three-dimensional scenes of points and weighted edges, one from photo embeddings and one
 * from photo tags. Cluster normalises the embeddings, lays out a sample balanced over the
 * categories with t-SNE, sets the remaining photos beside their nearest sampled one and links
 * close neighbours. Nebula counts tags and the pairs of them that share a photo, then moves the
 * tags by simulated repulsion and attraction. Both draw from a generator with a fixed seed, so the
 * order of the draws is part of the result: adding, dropping or moving one changes the scene.
 */
#include "library/explore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/parallel.h"
#include "vision/vector.h"

namespace ondalux::library {

void to_json(nlohmann::ordered_json& j, const Point& p) {
  j = {{"id", p.ID},
       {"label", p.Label},
       {"group", p.Group},
       {"xyz", {p.XYZ[0], p.XYZ[1], p.XYZ[2]}},
       {"weight", p.Weight}};
}

void to_json(nlohmann::ordered_json& j, const Edge& e) { j = {{"a", e.A}, {"b", e.B}, {"weight", e.Weight}}; }

void to_json(nlohmann::ordered_json& j, const Scene& s) {
  j = nlohmann::ordered_json::object();
  j["points"] = s.Points;
  j["edges"] = s.Edges;
}

// --- Random numbers ------------------------------------------------------------------------------

namespace {

__extension__ using u128_t = unsigned __int128;

constexpr u128_t u128(uint64_t high, uint64_t low) { return (static_cast<u128_t>(high) << 64) | low; }

constexpr u128_t kPcgMultiplier = u128(0x2360ed051fc65da4, 0x4385df649fccf645);
constexpr u128_t kPcgIncrement = u128(0x5851f42d4c957f2d, 0x14057b7ef767814f);
constexpr uint64_t kDxsmMultiplier = 0xda942042e4dd58b5;

}  // namespace

// The seed is the state itself; next() steps before it produces output, so the seed is never
// output unmixed.
Pcg::Pcg(uint64_t seedHigh, uint64_t seedLow) : state_(u128(seedHigh, seedLow)) {}

// Steps a 128-bit linear congruential generator, wrapping modulo 2^128, then scrambles the new
// state's high half and multiplies it by the low half.
uint64_t Pcg::next() {
  state_ = state_ * kPcgMultiplier + kPcgIncrement;
  uint64_t hi = static_cast<uint64_t>(state_ >> 64);
  // An odd factor makes the final multiplication reversible modulo 2^64, so nothing of the mixed
  // high half is lost; an even one would discard bits.
  uint64_t lo = static_cast<uint64_t>(state_) | 1;
  hi ^= hi >> 32;
  hi *= kDxsmMultiplier;
  hi ^= hi >> 48;
  return hi * lo;
}

// Takes the low 53 bits, which a double holds exactly, so the result lies in [0, 1) and never
// rounds up to 1.
double Pcg::uniform() { return static_cast<double>(next() & ((uint64_t{1} << 53) - 1)) * 0x1p-53; }

// Box–Muller, keeping only the cosine value: each call uses exactly two uniform draws and holds
// nothing over for the next.
double Pcg::normal() {
  // 1 − u lies in (0, 1], so the logarithm is finite.
  double u1 = 1.0 - uniform();
  double u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// --- Cluster -------------------------------------------------------------------------------------

namespace {

double squaredDistance(const Vec3& a, const Vec3& b) {
  double s = 0;
  for (int k = 0; k < 3; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return s;
}

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Row A of the conditional affinities: the precision found by bisection so that the row's
// entropy matches the perplexity's.
void affinityRow(const std::vector<double>& D, std::size_t m, std::size_t a, double logPerplexity,
                 std::span<double> row) {
  const double* d = &D[a * m];
  double beta = 1, betaMin = 0, betaMax = std::numeric_limits<double>::infinity();
  // At most 40 steps; if the tolerance is not met by then, the row keeps the normalised values of
  // the last precision tried.
  for (int iteration = 0; iteration < 40; ++iteration) {
    double sum = 0;
    for (std::size_t b = 0; b < m; ++b) {
      row[b] = b == a ? 0.0 : std::exp(-d[b] * beta);
      sum += row[b];
    }
    // Happens with a single photo, or when every exponential underflows. The zero row avoids
    // dividing by zero and taking the logarithm of zero.
    if (sum == 0) {
      std::fill(row.begin(), row.end(), 0.0);
      return;
    }
    double weighted = 0;
    for (std::size_t b = 0; b < m; ++b) weighted += d[b] * row[b];
    // Entropy in nats of the normalised row, found without normalising first. Two neighbours at
    // equal distance d give beta·d + ln(2·exp(−beta·d)) = ln 2, a perplexity of 2.
    double entropy = beta * weighted / sum + std::log(sum);
    for (std::size_t b = 0; b < m; ++b) row[b] /= sum;
    double diff = entropy - logPerplexity;
    if (std::abs(diff) < 1e-5) return;
    // Too much entropy means too many effective neighbours, so the precision goes up. It doubles
    // until an upper bound is known, then bisects: 1, 2, 4, and if 4 proves too sharp, 3.
    if (diff > 0) {
      betaMin = beta;
      beta = std::isinf(betaMax) ? beta * 2 : (beta + betaMax) / 2;
    } else {
      betaMax = beta;
      beta = (beta + betaMin) / 2;
    }
  }
}

// The t-SNE of the M sampled vectors into three dimensions; the start positions come from RNG.
std::vector<Vec3> embed(const common::Context& ctx, std::span<const float> units, std::size_t dimension,
                        const std::vector<std::size_t>& sample, Pcg& rng) {
  const std::size_t m = sample.size();
  auto unit = [&](std::size_t i) { return units.subspan(i * dimension, dimension); };

  // Squared distances; symmetric with a zero diagonal, so only the upper triangle is computed.
  // Rows are dealt out to the threads in turn, so that each gets a fair share of the triangle.
  std::vector<double> D(m * m, 0.0);
  const unsigned shares = common::shareCount(double(m) * double(m) * double(dimension) / 2, 2e7);
  common::runShares(shares, [&](unsigned share) {
    for (std::size_t a = share; a < m; a += shares) {
      // A cancelled share just stops and leaves D incomplete; the check after the shares throws
      // before D is used.
      if (ctx.cancelled()) return;
      for (std::size_t b = a + 1; b < m; ++b) {
        double d = vision::Distance(unit(sample[a]), unit(sample[b]));
        // The pair belongs to the row with the smaller index, so no two threads write the same
        // cell and no lock is needed.
        D[a * m + b] = D[b * m + a] = d * d;
      }
    }
  });
  ctx.check();

  // Kept below a third of the neighbours: near m - 1 every affinity comes out the same and the
  // layout ignores similarity. 30 holds from 91 photos on.
  const double perplexity = std::max<double>(1, std::min<double>(30, (double(m) - 1) / 3));
  std::vector<double> conditional(m * m, 0.0);
  common::runShares(shares, [&](unsigned share) {
    for (std::size_t a = share; a < m; a += shares) {
      if (ctx.cancelled()) return;
      affinityRow(D, m, a, std::log(perplexity), std::span<double>(conditional).subspan(a * m, m));
    }
  });
  ctx.check();
  // The joint affinities, symmetric, in D's storage.
  std::vector<double>& P = D;
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t b = a + 1; b < m; ++b) {
      // The division by 2m makes P sum to 1 when each conditional row does. The diagonal keeps the
      // zeros it had as distances.
      P[a * m + b] = P[b * m + a] = (conditional[a * m + b] + conditional[b * m + a]) / (2.0 * double(m));
    }
  }
  conditional = {};

  std::vector<Vec3> y(m), velocity(m, Vec3{}), gradient(m);
  for (auto& p : y) {
    // A tiny cloud around the origin, drawn photo by photo and axis by axis.
    for (auto& c : p) c = 1e-4 * rng.normal();
  }

  std::vector<double> scratch;
  for (int t = 0; t < 250; ++t) {
    ctx.check();
    // For the first 100 steps attraction counts fourfold and momentum is lower, so that similar
    // photos gather before the layout spreads out.
    const double exaggeration = t < 100 ? 4 : 1;
    const double momentum = t < 100 ? 0.5 : 0.8;
    // Zero means there is nothing to repel, as with a single photo; the gradient has not been
    // filled then and must not be used.
    if (TsneGradient(P, y, exaggeration, gradient, scratch) == 0) break;
    Vec3 mean{};
    for (std::size_t a = 0; a < m; ++a) {
      for (int k = 0; k < 3; ++k) {
        velocity[a][k] = momentum * velocity[a][k] - 200 * gradient[a][k];
        y[a][k] += velocity[a][k];
        mean[k] += y[a][k];
      }
    }
    // The gradient depends only on differences between positions, so recentring leaves the shape
    // alone. Cluster measures its radius from the origin and relies on this.
    for (auto& p : y) {
      for (int k = 0; k < 3; ++k) p[k] -= mean[k] / double(m);
    }
  }
  return y;
}

}  // namespace

// Takes the first photo of each category, then the second of each, and so on, with categories in
// order of first appearance. Categories A, A, A, B give 0, 3, 1, 2. When everything fits the
// limit, the result is a reordering of all indices.
std::vector<std::size_t> ClusterSample(const std::vector<std::string>& categories) {
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::string, std::size_t> groupOf;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    auto [it, added] = groupOf.try_emplace(categories[i], groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  const std::size_t m = std::min(categories.size(), kClusterSample);
  std::vector<std::size_t> sample;
  sample.reserve(m);
  // Ends because m is at most the number of members: until the sample is full, each round finds at
  // least one more.
  for (std::size_t round = 0; sample.size() < m; ++round) {
    for (const auto& members : groups) {
      if (round < members.size() && sample.size() < m) sample.push_back(members[round]);
    }
  }
  return sample;
}

// Works in two passes, because the second needs Z, the sum of the similarities over all pairs,
// which is known only when the first is done. P is m × m, row-major. Returns Z; when that is 0,
// GRADIENT is left as it was.
double TsneGradient(const std::vector<double>& P, const std::vector<Vec3>& y, double exaggeration,
                    std::vector<Vec3>& gradient, std::vector<double>& scratch) {
  // Row by row over all pairs, each row summed in an order fixed at compile time whatever the
  // number of threads, so that the scene does not depend on the machine. The coordinates are
  // laid out by axis so that the rows vectorise.
  const std::size_t m = y.size();
  // The m × m similarities come first, then the x, y and z arrays and the row sums, m each. For m
  // = 2 that is 12 values, with the coordinates starting at index 4.
  scratch.resize(m * m + 4 * m);
  double* xs = scratch.data() + m * m;
  double* ys = xs + m;
  double* zs = ys + m;
  double* rowSums = zs + m;
  for (std::size_t a = 0; a < m; ++a) xs[a] = y[a][0], ys[a] = y[a][1], zs[a] = y[a][2];
  const unsigned shares = common::shareCount(double(m) * double(m), 50000);
  common::runShares(shares, [&](unsigned share) {
    for (std::size_t a = share; a < m; a += shares) {
      double* q = scratch.data() + a * m;
      const double xa = xs[a], ya = ys[a], za = zs[a];
      double sum = 0;
#pragma omp simd reduction(+ : sum)
      for (std::size_t b = 0; b < m; ++b) {
        const double dx = xa - xs[b], dy = ya - ys[b], dz = za - zs[b];
        q[b] = 1.0 / (1.0 + dx * dx + dy * dy + dz * dz);
        sum += q[b];
      }
      // The row's own entry counted 1/(1 + 0).
      q[a] = 0;
      rowSums[a] = sum - 1.0;
    }
  });
  double Z = 0;
  // Added on one thread in row order, since a rounding order that varied with the shares would
  // change the scene.
  for (std::size_t a = 0; a < m; ++a) Z += rowSums[a];
  if (Z == 0) return 0;
  gradient.resize(m);
  common::runShares(shares, [&](unsigned share) {
    for (std::size_t a = share; a < m; a += shares) {
      const double* q = scratch.data() + a * m;
      const double* p = P.data() + a * m;
      const double xa = xs[a], ya = ys[a], za = zs[a];
      double gx = 0, gy = 0, gz = 0;
#pragma omp simd reduction(+ : gx, gy, gz)
      for (std::size_t b = 0; b < m; ++b) {
        // Positive when the pair is farther apart than its affinity asks, so that descent draws
        // the two together; negative pushes them apart. With exaggeration 1, p = 0.1, q = 0.5 and
        // Z = 10 it is 4 · (0.1 − 0.05) · 0.5 = 0.1. The row's own entry adds nothing, as its q is
        // 0.
        const double factor = 4 * (exaggeration * p[b] - q[b] / Z) * q[b];
        gx += (xa - xs[b]) * factor;
        gy += (ya - ys[b]) * factor;
        gz += (za - zs[b]) * factor;
      }
      gradient[a] = {gx, gy, gz};
    }
  });
  return Z;
}

void Cluster(const common::Context& ctx, const std::vector<catalog::Embedding>& embeddings, std::size_t dimension,
             Scene& out) {
  // Cleared first, so an empty or refused selection leaves an empty scene and not the earlier one.
  out = Scene{};
  const std::size_t n = embeddings.size();
  if (n == 0) return;
  if (n > kClusterLimit) throw common::Error("select a category or album to project a collection over 100,000 images");

  // Unit vectors in one block, and the points in input order grouped by category.
  std::vector<float> units(n * dimension);
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::string, std::size_t> groupOf;
  out.Points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = embeddings[i];
    std::vector<float> unit = vision::Unit(catalog::DecodeVector(e.Data, dimension));
    std::copy(unit.begin(), unit.end(), units.begin() + std::ptrdiff_t(i * dimension));
    out.Points.push_back(Point{e.ID, e.Name, e.Category, {}, 1});
    auto [it, added] = groupOf.try_emplace(e.Category, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  auto unit = [&](std::size_t i) { return std::span<const float>(units).subspan(i * dimension, dimension); };

  std::vector<std::string> categories;
  categories.reserve(n);
  for (const auto& e : embeddings) categories.push_back(e.Category);
  const std::vector<std::size_t> sample = ClusterSample(categories);
  // One generator serves both the start positions and the later jitter, in that order.
  Pcg rng(23, 58);
  std::vector<Vec3> y = embed(ctx, units, dimension, sample, rng);

  double radius = 0;
  for (const auto& p : y) radius = std::max(radius, length(p));
  // Puts the farthest sampled photo at distance 8 from the origin: a radius of 0.5 gives a scale
  // of 16. The floor prevents division by zero when all positions coincide with the origin.
  const double scale = 8 / std::max(radius, 1e-9);
  std::vector<bool> sampled(n, false);
  for (std::size_t s = 0; s < sample.size(); ++s) {
    sampled[sample[s]] = true;
    for (int k = 0; k < 3; ++k) out.Points[sample[s]].XYZ[k] = y[s][k] * scale;
  }

  // The rest go beside their nearest sampled photo. The search is spread over threads, each
  // photo's answer independent of the others; the jitter is drawn afterwards in input order, so
  // the scene does not depend on the number of threads.
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < n; ++i) {
    if (!sampled[i]) rest.push_back(i);
  }
  std::vector<std::size_t> nearest(rest.size(), 0);
  const unsigned shares = common::shareCount(double(rest.size()) * double(sample.size()) * double(dimension), 2e7);
  common::runShares(shares, [&](unsigned share) {
    // Contiguous slices that meet without gap or overlap: 10 photos in 3 shares give 0–3, 3–6 and
    // 6–10, ends excluded.
    std::size_t begin = rest.size() * share / shares, end = rest.size() * (share + 1) / shares;
    for (std::size_t r = begin; r < end; ++r) {
      if (ctx.cancelled()) return;
      double best = std::numeric_limits<double>::infinity();
      std::size_t bestSample = 0;
      for (std::size_t s = 0; s < sample.size(); ++s) {
        double d = vision::Distance(unit(rest[r]), unit(sample[s]));
        // The strict comparison keeps the earliest sampled photo among equals.
        if (d < best) {
          best = d;
          bestSample = s;
        }
      }
      nearest[r] = bestSample;
    }
  });
  for (std::size_t r = 0; r < rest.size(); ++r) {
    ctx.check();
    Point& p = out.Points[rest[r]];
    p.XYZ = out.Points[sample[nearest[r]]].XYZ;
    // Shifts each axis by at most 0.02, so photos with the same nearest sample do not all land on
    // one spot.
    for (int k = 0; k < 3; ++k) p.XYZ[k] += 0.04 * (rng.uniform() - 0.5);
  }

  // Short links inside each category: each of its first 20 photos to its nearest later one.
  for (const auto& members : groups) {
    for (std::size_t i = 0; i < members.size() && i < 20; ++i) {
      // Compared with squared distances, so only photos less than 3 units apart are linked.
      // members.size() stands for no neighbour found.
      double best = 9;
      std::size_t neighbour = members.size();
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        double d = squaredDistance(out.Points[members[i]].XYZ, out.Points[members[j]].XYZ);
        if (d < best) {
          best = d;
          neighbour = j;
        }
      }
      // The ends are positions in Points, which match the input order; looking only at later
      // members means no pair is linked twice.
      if (neighbour < members.size()) out.Edges.push_back(Edge{int64_t(members[i]), int64_t(members[neighbour]), 1});
    }
  }
}

// --- Nebula --------------------------------------------------------------------------------------

void Nebula(const common::Context& ctx, const std::map<std::string, std::vector<PhotoTag>>& tagsByPhoto,
            int64_t minPhotos, int64_t minPairs, Scene& out) {
  out = Scene{};
  minPhotos = std::max<int64_t>(minPhotos, 1);
  minPairs = std::max<int64_t>(minPairs, 1);

  // How many photos carry a tag, and the smallest source name seen for it.
  struct Count {
    int64_t photos = 0;
    std::string group;
  };
  std::map<std::string, Count> counts;
  std::vector<std::string> names;
  for (const auto& [photo, tags] : tagsByPhoto) {
    names.clear();
    for (const auto& t : tags) {
      auto [it, added] = counts.try_emplace(t.Name, Count{0, t.Source});
      // Taking the smallest source makes the group independent of the order in which tags arrive.
      if (!added && t.Source < it->second.group) it->second.group = t.Source;
      names.push_back(t.Name);
    }
    // A tag listed twice on one photo counts once: beach, beach, sky adds one to each of the two
    // names.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& name : names) counts[name].photos++;
  }

  for (const auto& [name, c] : counts) {
    if (c.photos >= minPhotos) out.Points.push_back(Point{"", name, c.group, {}, double(c.photos)});
  }
  std::stable_sort(out.Points.begin(), out.Points.end(), [](const Point& a, const Point& b) {
    return a.Weight != b.Weight ? a.Weight > b.Weight : a.Label < b.Label;
  });
  // Keeps the most frequent tags, ties going by label. Cutting here also bounds the later work to
  // 150 · 149 / 2 = 11,175 pairs.
  if (out.Points.size() > 150) out.Points.resize(150);

  Pcg rng(41, 7);
  for (auto& p : out.Points) {
    // A start inside a cube from −4 to 4, drawn in the sorted order, so that order decides which
    // tag gets which position.
    for (auto& c : p.XYZ) c = (rng.uniform() - 0.5) * 8;
  }

  std::unordered_map<std::string, int64_t> indexOf;
  for (std::size_t i = 0; i < out.Points.size(); ++i) indexOf.emplace(out.Points[i].Label, int64_t(i));
  std::map<std::pair<int64_t, int64_t>, int64_t> pairs;
  std::vector<int64_t> present;
  for (const auto& [photo, tags] : tagsByPhoto) {
    ctx.check();
    present.clear();
    for (const auto& t : tags) {
      if (auto it = indexOf.find(t.Name); it != indexOf.end()) present.push_back(it->second);
    }
    // Sorting puts the smaller index first in each pair key, so a pair is counted under one key
    // only; removing repeats prevents a tag from pairing with itself.
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (std::size_t i = 0; i < present.size(); ++i) {
      for (std::size_t j = i + 1; j < present.size(); ++j) pairs[{present[i], present[j]}]++;
    }
  }
  for (const auto& [pair, count] : pairs) {
    if (count >= minPairs) out.Edges.push_back(Edge{pair.first, pair.second, count});
  }
  // The pairs come in (A, B) order already; a stable sort by weight keeps it among equals.
  std::stable_sort(out.Edges.begin(), out.Edges.end(),
                   [](const Edge& a, const Edge& b) { return a.Weight > b.Weight; });

  const std::size_t count = out.Points.size();
  std::vector<Vec3> force(count);
  // Each round sums the forces from unmoved positions and only then moves the points, so no point
  // reacts to a half-updated layout.
  for (int r = 0; r < 100; ++r) {
    ctx.check();
    std::fill(force.begin(), force.end(), Vec3{});
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t k = j + 1; k < count; ++k) {
        const Vec3& pj = out.Points[j].XYZ;
        const Vec3& pk = out.Points[k].XYZ;
        // Repulsion falls off as 1.4 / distance: at distance 2 the scale is 0.35 and the force
        // 0.7. The floor keeps the scale finite for points that nearly touch.
        double scale = 1.4 / std::max(squaredDistance(pj, pk), 0.03);
        for (int c = 0; c < 3; ++c) {
          double f = (pj[c] - pk[c]) * scale;
          force[j][c] += f;
          force[k][c] -= f;
        }
      }
    }
    for (const auto& e : out.Edges) {
      const Vec3& pu = out.Points[e.A].XYZ;
      const Vec3& pv = out.Points[e.B].XYZ;
      // Attraction grows with the square of the distance but only with the logarithm of the
      // weight: a weight of 1 counts as 1, a weight of 3 as 2.
      double scale = -0.03 * std::sqrt(squaredDistance(pu, pv)) * std::log2(double(e.Weight) + 1);
      for (int c = 0; c < 3; ++c) {
        double f = (pu[c] - pv[c]) * scale;
        force[e.A][c] += f;
        force[e.B][c] -= f;
      }
    }
    // The longest move allowed shrinks from 0.3 in the first round to 0.003 in the last, which
    // lets the layout settle.
    const double limit = 0.3 * (1 - r / 100.0);
    for (std::size_t i = 0; i < count; ++i) {
      double size = length(force[i]);
      // Scales the force to the limit without turning it: size 2 under limit 0.3 gives 0.15, a
      // move of 0.3. Smaller forces apply in full, and below 0.001 they fade to nothing without
      // dividing by zero.
      double step = std::min(limit, size) / std::max(size, 0.001);
      Vec3& p = out.Points[i].XYZ;
      // The last term draws each point 1% towards the origin, so that tags without edges do not
      // drift away.
      for (int c = 0; c < 3; ++c) p[c] = p[c] + force[i][c] * step - 0.01 * p[c];
    }
  }
  // Cut only now, so every edge has pulled during the layout; the earlier sort means the heaviest
  // 200 remain.
  if (out.Edges.size() > 200) out.Edges.resize(200);
}

}  // namespace ondalux::library
