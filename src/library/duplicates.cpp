// The duplicate scan. Pairs are screened in blocks with single-precision dot products (the hot
// loop), and every pair the screen cannot decide with certainty is computed again exactly, so
// the result is that of comparing every pair in double precision.

#include "library/duplicates.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/parallel.h"
#include "common/util.h"
#include "vision/vector.h"

namespace ondalux::library {
namespace {

using common::Context;
using Pair = std::pair<uint32_t, uint32_t>;

constexpr std::size_t kLanes = 8;
// Rows per tile side: two tiles stay in a core's second-level cache. A multiple of the
// kernel's 3 × 4 step.
constexpr std::size_t kBlock = 72;
constexpr std::size_t kRowStep = 3;
constexpr std::size_t kColStep = 4;

// A tile's dot products, kBlock × kBlock, row-major.
using Tile = std::vector<float>;

// Adds A(r)·B(c) over elements [K0, K1) to OUT[r][c] (row length kBlock) for the 3 × 4 rows
// starting at A and at B, summed in eight float lanes.
void blockPortable(const float* a, const float* b, std::size_t stride, std::size_t k0, std::size_t k1, float* out) {
  for (std::size_t r = 0; r < kRowStep; ++r) {
    const float* x = a + r * stride;
    for (std::size_t c = 0; c < kColStep; ++c) {
      const float* y = b + c * stride;
      float acc[kLanes] = {};
      for (std::size_t k = k0; k < k1; k += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += x[k + l] * y[k + l];
      float sum = 0;
      for (float v : acc) sum += v;
      out[r * kBlock + c] += sum;
    }
  }
}

__attribute__((target("avx2,fma"))) inline __m128 sums4(__m256 a, __m256 b, __m256 c, __m256 d) {
  __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

__attribute__((target("avx2,fma"))) void blockAVX2(const float* a, const float* b, std::size_t stride, std::size_t k0,
                                                   std::size_t k1, float* out) {
  const float* x0 = a;
  const float* x1 = x0 + stride;
  const float* x2 = x1 + stride;
  const float* y0 = b;
  const float* y1 = y0 + stride;
  const float* y2 = y1 + stride;
  const float* y3 = y2 + stride;
  __m256 s00 = _mm256_setzero_ps(), s01 = s00, s02 = s00, s03 = s00;
  __m256 s10 = s00, s11 = s00, s12 = s00, s13 = s00;
  __m256 s20 = s00, s21 = s00, s22 = s00, s23 = s00;
  for (std::size_t k = k0; k < k1; k += kLanes) {
    __m256 p0 = _mm256_load_ps(x0 + k), p1 = _mm256_load_ps(x1 + k), p2 = _mm256_load_ps(x2 + k);
    __m256 q = _mm256_load_ps(y0 + k);
    s00 = _mm256_fmadd_ps(p0, q, s00);
    s10 = _mm256_fmadd_ps(p1, q, s10);
    s20 = _mm256_fmadd_ps(p2, q, s20);
    q = _mm256_load_ps(y1 + k);
    s01 = _mm256_fmadd_ps(p0, q, s01);
    s11 = _mm256_fmadd_ps(p1, q, s11);
    s21 = _mm256_fmadd_ps(p2, q, s21);
    q = _mm256_load_ps(y2 + k);
    s02 = _mm256_fmadd_ps(p0, q, s02);
    s12 = _mm256_fmadd_ps(p1, q, s12);
    s22 = _mm256_fmadd_ps(p2, q, s22);
    q = _mm256_load_ps(y3 + k);
    s03 = _mm256_fmadd_ps(p0, q, s03);
    s13 = _mm256_fmadd_ps(p1, q, s13);
    s23 = _mm256_fmadd_ps(p2, q, s23);
  }
  _mm_storeu_ps(out, _mm_add_ps(_mm_loadu_ps(out), sums4(s00, s01, s02, s03)));
  _mm_storeu_ps(out + kBlock, _mm_add_ps(_mm_loadu_ps(out + kBlock), sums4(s10, s11, s12, s13)));
  _mm_storeu_ps(out + 2 * kBlock, _mm_add_ps(_mm_loadu_ps(out + 2 * kBlock), sums4(s20, s21, s22, s23)));
}

using BlockKernel = void (*)(const float*, const float*, std::size_t, std::size_t, std::size_t, float*);

const bool kHasAVX2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

int threadCount(int threads) { return threads > 0 ? threads : common::usableProcessors(); }

// Union-find over indices: find with path halving, the root of the second set attached under
// the root of the first.
struct Sets {
  std::vector<uint32_t> parent;
  explicit Sets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  uint32_t find(uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void join(uint32_t i, uint32_t j) {
    uint32_t ri = find(i), rj = find(j);
    if (ri != rj) parent[rj] = ri;
  }
};

// Calls EDGE(i, j) for every pair i < j strictly closer than PRESET, from THREADS threads
// (EDGE gets the thread's index first). Which pairs are reported does not depend on the
// number of threads; their order does.
template <class Edge>
void scanPairs(const Context& ctx, const UnitMatrix& m, double preset, int threads, bool portable, Edge&& edge) {
  const std::size_t n = m.rows();
  if (n < 2) return;
  // distance < preset exactly when the double dot product is above 1 − preset²/2. A float dot
  // product of two unit vectors of D elements is within about D·2⁻²⁴ of the double one, so
  // outside a band of twice that around the threshold the float value decides; inside it the
  // pair is computed again as the reference computes it.
  const double threshold = 1.0 - preset * preset / 2.0;
  const double margin = 2.0 * (double(m.stride()) + 16.0) * std::ldexp(1.0, -24) + 1e-6;
  const float sure = static_cast<float>(threshold + margin);
  const float maybe = static_cast<float>(threshold - margin);
  const std::size_t blocks = m.paddedRows() / kBlock;
  std::vector<Pair> tiles;
  tiles.reserve(blocks * (blocks + 1) / 2);
  for (std::size_t bi = 0; bi < blocks; ++bi)
    for (std::size_t bj = bi; bj < blocks; ++bj) tiles.emplace_back(bi, bj);
  const std::size_t d = m.dimension();
  const BlockKernel kernel = kHasAVX2 && !portable ? blockAVX2 : blockPortable;

  // The elements are taken in up to four runs. After each run, a · b is at most the part summed
  // so far plus |a's rest| × |b's rest| (Cauchy–Schwarz), so a block of pairs that cannot reach
  // the threshold any more is left; for unrelated photos that is after the first run.
  const std::size_t stride = m.stride();
  const std::size_t run = std::max(kLanes, (stride / 4 + kLanes - 1) / kLanes * kLanes);
  std::vector<std::size_t> ends;
  for (std::size_t k = run; k < stride; k += run) ends.push_back(k);
  ends.push_back(stride);
  // rest[r][i]: the norm of row i after run r, rounded up so that it bounds the true one.
  std::vector<std::vector<float>> rest(ends.size(), std::vector<float>(m.paddedRows(), 0.0f));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t r = 0; r + 1 < ends.size(); ++r) {
      double sum = 0;
      for (std::size_t k = ends[r]; k < stride; ++k) sum += double(m.row(i)[k]) * double(m.row(i)[k]);
      rest[r][i] = static_cast<float>(std::sqrt(sum) * (1 + 1e-6));
    }
  constexpr std::size_t kBlocks = (kBlock / kRowStep) * (kBlock / kColStep);

  // Each thread keeps a tile's products and its live blocks in buffers of its own.
  std::vector<Tile> outs(static_cast<std::size_t>(threads), Tile(kBlock * kBlock));
  std::vector<std::vector<uint8_t>> alives(static_cast<std::size_t>(threads), std::vector<uint8_t>(kBlocks));
  common::parallelFor(ctx, tiles.size(), threads, [&](std::size_t t, unsigned thread) {
    Tile& out = outs[thread];
    std::vector<uint8_t>& alive = alives[thread];
    const std::size_t i0 = tiles[t].first * kBlock, j0 = tiles[t].second * kBlock;
    std::fill(out.begin(), out.end(), 0.0f);
    std::fill(alive.begin(), alive.end(), uint8_t(1));
    for (std::size_t r = 0; r < ends.size(); ++r) {
      const std::size_t k0 = r == 0 ? 0 : ends[r - 1], k1 = ends[r];
      bool any = false;
      for (std::size_t b = 0; b < kBlocks; ++b) {
        if (!alive[b]) continue;
        const std::size_t br = b / (kBlock / kColStep) * kRowStep, bc = b % (kBlock / kColStep) * kColStep;
        float* o = out.data() + br * kBlock + bc;
        kernel(m.row(i0 + br), m.row(j0 + bc), stride, k0, k1, o);
        if (r + 1 == ends.size()) continue;
        bool reach = false;
        for (std::size_t x = 0; x < kRowStep && !reach; ++x)
          for (std::size_t y = 0; y < kColStep && !reach; ++y)
            reach = o[x * kBlock + y] + rest[r][i0 + br + x] * rest[r][j0 + bc + y] > maybe;
        alive[b] = reach;
        any = any || reach;
      }
      if (!any) break;
    }
    const std::size_t iEnd = std::min(i0 + kBlock, n), jEnd = std::min(j0 + kBlock, n);
    for (std::size_t i = i0; i < iEnd; ++i) {
      const float* dots = out.data() + (i - i0) * kBlock;
      const uint8_t* rowAlive = alive.data() + (i - i0) / kRowStep * (kBlock / kColStep);
      for (std::size_t j = std::max(j0, i + 1); j < jEnd; ++j) {
        if (!rowAlive[(j - j0) / kColStep]) continue;
        float v = dots[j - j0];
        if (v <= maybe) continue;
        if (v < sure && !(vision::Distance({m.row(i), d}, {m.row(j), d}) < preset)) continue;
        edge(static_cast<int>(thread), static_cast<uint32_t>(i), static_cast<uint32_t>(j));
      }
    }
  });
  ctx.check();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DuplicateGroup& g) {
  j = nlohmann::ordered_json{{"photos", g.Photos}, {"span", g.Span}, {"key", g.Key}};
  if (g.Review) j["review"] = *g.Review;
}

bool DuplicatePreset(double preset) { return preset == 0.08 || preset == 0.12 || preset == 0.18; }

void UnitMatrix::Free::operator()(float* p) const { std::free(p); }

UnitMatrix::UnitMatrix(std::size_t rows, std::size_t dimension,
                       const std::function<void(std::size_t, std::span<float>)>& fill)
    : rows_(rows),
      dimension_(dimension),
      stride_((dimension + kLanes - 1) / kLanes * kLanes),
      padded_((rows + kBlock - 1) / kBlock * kBlock) {
  // Zero padding (columns up to the stride, rows up to a whole tile) adds nothing to a dot
  // product, so the kernel needs no edge cases.
  std::size_t bytes = std::max<std::size_t>(padded_ * stride_ * sizeof(float), 64);
  bytes = (bytes + 63) / 64 * 64;
  data_.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
  if (!data_) throw std::bad_alloc();
  std::memset(data_.get(), 0, bytes);
  for (std::size_t i = 0; i < rows_; ++i) {
    std::span<float> row(data_.get() + i * stride_, dimension_);
    fill(i, row);
    std::vector<float> unit = vision::Unit(row);
    std::copy(unit.begin(), unit.end(), row.begin());
  }
}

UnitMatrix::UnitMatrix(const std::vector<std::vector<float>>& vectors, std::size_t dimension)
    : UnitMatrix(vectors.size(), dimension, [&](std::size_t i, std::span<float> row) {
        if (vectors[i].size() != row.size()) throw common::Error("invalid embedding size");
        std::copy(vectors[i].begin(), vectors[i].end(), row.begin());
      }) {}

std::vector<Pair> ClosePairs(const Context& ctx, const UnitMatrix& m, double preset, int threads, bool portable) {
  const int count = threadCount(threads);
  std::vector<std::vector<Pair>> found(count);
  scanPairs(ctx, m, preset, count, portable, [&](int t, uint32_t i, uint32_t j) { found[t].emplace_back(i, j); });
  std::vector<Pair> all;
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<DuplicateGroup> Duplicates(const Context& ctx, const std::vector<catalog::Embedding>& embeddings,
                                       std::size_t dimension, double preset, int threads) {
  if (!DuplicatePreset(preset)) throw common::Error(kChoosePreset);
  if (embeddings.size() > kDuplicateLimit) throw common::Error(kNarrowSelection);
  const UnitMatrix m(embeddings.size(), dimension, [&](std::size_t i, std::span<float> row) {
    if (i % 256 == 0) ctx.check();
    catalog::DecodeVectorInto(embeddings[i].Data, row);
  });
  const int count = threadCount(threads);

  // Each thread joins its edges in sets of its own; folding them together afterwards gives the
  // same components whatever the number of threads or the order edges were found in.
  std::vector<Sets> local(count, Sets(m.rows()));
  scanPairs(ctx, m, preset, count, false, [&](int t, uint32_t i, uint32_t j) { local[t].join(i, j); });
  Sets sets(m.rows());
  for (auto& s : local)
    for (uint32_t x = 0; x < m.rows(); ++x) sets.join(s.find(x), x);
  local.clear();

  std::vector<std::vector<uint32_t>> members(m.rows());
  for (uint32_t x = 0; x < m.rows(); ++x) members[sets.find(x)].push_back(x);
  std::vector<std::vector<uint32_t>> groups;
  for (auto& g : members)
    if (g.size() >= 2) groups.push_back(std::move(g));
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });

  std::vector<DuplicateGroup> out(groups.size());
  const std::size_t d = m.dimension();
  // The span of a large group is itself quadratic: its rows are shared among the threads.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& ids = groups[g];
    std::vector<double> widest(static_cast<std::size_t>(count), 0.0);
    common::parallelFor(ctx, ids.size(), ids.size() < 256 ? 1 : count, [&](std::size_t a, unsigned t) {
      for (std::size_t b = a + 1; b < ids.size(); ++b)
        widest[t] = std::max(widest[t], vision::Distance({m.row(ids[a]), d}, {m.row(ids[b]), d}));
    });
    std::vector<catalog::DuplicateMember> keyed;
    for (uint32_t x : ids) {
      ctx.check();
      out[g].Photos.push_back(embeddings[x].ID);
      keyed.push_back({embeddings[x].ID, embeddings[x].Digest});
    }
    out[g].Span = *std::max_element(widest.begin(), widest.end());
    out[g].Key = catalog::DuplicateKey(std::move(keyed));
  }
  return out;
}

}  // namespace ondalux::library
