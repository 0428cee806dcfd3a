// The duplicate scan at its limit: 20,000 vectors of 768 dimensions at the widest preset, timed
// in one run beside FAISS IndexFlatIP range search and an OpenBLAS SGEMM self-join over the
// same unit vectors, with the memory the scan takes; then a 2,000-vector sample checked pair
// for pair and group for group against a plain double-precision comparison.
//
//   duplicates_bench [threads=4] [count=20000] [dimension=768] [preset=0.18] [repeats=5] [shared=0]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "catalog/embeddings.h"
#include "library/duplicates.h"
#include "vision/vector.h"

#ifdef ONDALUX_HAVE_FAISS
#include <cblas.h>
#include <faiss/IndexFlat.h>
#include <faiss/impl/AuxIndexStructures.h>
#include <omp.h>
#endif

namespace {

using namespace ondalux;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
using Clock = std::chrono::steady_clock;

// A library-like set: groups of one to six photos around random directions, the copies at
// distances spread over 0 to 0.3 from their original, so every preset finds groups and many
// pairs lie near each preset. With SHARED above 0, every direction leans towards one common
// direction so that unrelated photos have a dot product of about SHARED, as the embeddings of a
// real model do.
std::vector<std::vector<float>> collection(std::size_t count, std::size_t dimension, unsigned seed, double shared) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> spread(0.0, 0.3);
  std::uniform_int_distribution<int> copies(0, 5);
  std::vector<std::vector<float>> out;
  auto gaussian = [&] {
    std::vector<float> v(dimension);
    for (auto& x : v) x = normal(random);
    return vision::Unit(v);
  };
  const std::vector<float> common = gaussian();
  const double lean = std::sqrt(shared / (1 - shared));
  while (out.size() < count) {
    auto centre = gaussian();
    for (std::size_t k = 0; k < dimension; ++k) centre[k] += static_cast<float>(lean * common[k]);
    centre = vision::Unit(centre);
    out.push_back(centre);
    for (int c = copies(random); c > 0 && out.size() < count; --c) {
      auto away = gaussian();
      double along = vision::Dot(away, centre);
      for (std::size_t k = 0; k < dimension; ++k) away[k] -= static_cast<float>(along) * centre[k];
      away = vision::Unit(away);
      double angle = 2 * std::asin(spread(random) / 2);
      std::vector<float> v(dimension);
      for (std::size_t k = 0; k < dimension; ++k)
        v[k] = static_cast<float>(std::cos(angle) * centre[k] + std::sin(angle) * away[k]);
      out.push_back(v);
    }
  }
  return out;
}

// Resident memory now, from /proc/self/status (VmRSS), in bytes.
long residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kb = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kb;
      break;
    }
    status.ignore(1 << 12, '\n');
  }
  return kb * 1024;
}

long peakBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall time and processor time (all threads) of a run, in seconds.
struct Timing {
  double wall = 0, cpu = 0;
};

// The medians of REPEATS timed runs of F. On a busy machine the processor time divided by the
// thread count is what the wall time would be on that many free cores.
Timing median(int repeats, const std::function<void()>& f) {
  std::vector<double> walls, cpus;
  for (int r = 0; r < repeats; ++r) {
    double cpu = cpuSeconds();
    auto start = Clock::now();
    f();
    walls.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    cpus.push_back(cpuSeconds() - cpu);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

std::vector<catalog::Embedding> embeddingsOf(const std::vector<std::vector<float>>& vectors) {
  std::vector<catalog::Embedding> out;
  char id[64];
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    std::snprintf(id, sizeof id, "%08zu-0000-4000-8000-000000000000", i);
    out.push_back({id, "", "", catalog::EncodeVector(vectors[i]), "digest"});
  }
  return out;
}

// Every pair closer than PRESET, one pair at a time in double precision.
Pairs reference(const std::vector<std::vector<float>>& units, double preset) {
  Pairs out;
  for (uint32_t i = 0; i < units.size(); ++i)
    for (uint32_t j = i + 1; j < units.size(); ++j)
      if (vision::Distance(units[i], units[j]) < preset) out.emplace_back(i, j);
  return out;
}

// Connected components of PAIRS over N indices, as sorted member lists in order of their first.
std::vector<std::vector<uint32_t>> components(std::size_t n, const Pairs& pairs) {
  std::vector<uint32_t> parent(n);
  for (uint32_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&](uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (auto [i, j] : pairs) parent[find(j)] = find(i);
  std::vector<std::vector<uint32_t>> byRoot(n), out;
  for (uint32_t x = 0; x < n; ++x) byRoot[find(x)].push_back(x);
  for (auto& g : byRoot)
    if (g.size() > 1) out.push_back(std::move(g));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const std::size_t dimension = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 768;
  const double preset = argc > 4 ? std::atof(argv[4]) : 0.18;
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 5;
  const double shared = argc > 6 ? std::atof(argv[6]) : 0.0;

  const auto vectors = collection(count, dimension, 20261221, shared);
  const auto embeddings = embeddingsOf(vectors);
  std::printf("%zu vectors x %zu dimensions, unrelated ones at dot %.2f, preset %.2f, %d threads, median of %d runs\n",
              count, dimension, shared, preset, threads, repeats);

  // Memory: what the scan holds beyond the embeddings it is given.
  const long before = residentBytes();
  std::size_t groups = 0;
  library::Duplicates(common::Context(), embeddings, dimension, preset, threads);
  const long scanPeak = peakBytes() - before;
  const Timing scan = median(
      repeats, [&] { groups = library::Duplicates(common::Context(), embeddings, dimension, preset, threads).size(); });
  const library::UnitMatrix m(std::vector<std::vector<float>>(vectors), dimension);
  Pairs ours;
  const Timing pairs = median(repeats, [&] { ours = library::ClosePairs(common::Context(), m, preset, threads); });
  auto row = [&](const char* name, Timing t, std::size_t n, const char* what) {
    std::printf("%-44s %8.3f s wall %8.3f s cpu/thread  (%zu %s)\n", name, t.wall, t.cpu / threads, n, what);
  };
  row("Duplicates (decode, normalise, pairs, groups)", scan, groups, "groups");
  row("ClosePairs (pair scan alone)", pairs, ours.size(), "pairs");
  std::printf("%-44s %8.1f MB\n", "scan memory beyond the embeddings (peak)", double(scanPeak) / 1e6);

#ifdef ONDALUX_HAVE_FAISS
  omp_set_num_threads(threads);
  openblas_set_num_threads(threads);
  std::vector<float> flat(count * dimension);
  for (std::size_t i = 0; i < count; ++i) std::copy(m.row(i), m.row(i) + dimension, flat.begin() + i * dimension);
  // Inner products above this are distances below the preset.
  const float radius = static_cast<float>(1.0 - preset * preset / 2.0);
  faiss::IndexFlatIP index(dimension);
  index.add(count, flat.data());
  std::size_t faissPairs = 0;
  const Timing faissTime = median(repeats, [&] {
    faiss::RangeSearchResult result(count);
    index.range_search(count, flat.data(), radius, &result);
    faissPairs = 0;
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t k = result.lims[i]; k < result.lims[i + 1]; ++k)
        if (static_cast<std::size_t>(result.labels[k]) > i) ++faissPairs;
  });
  row("FAISS IndexFlatIP range search", faissTime, faissPairs, "pairs");

  const std::size_t block = 1024;
  std::vector<float> products(block * count);
  std::size_t blasPairs = 0;
  const Timing blasTime = median(repeats, [&] {
    blasPairs = 0;
    for (std::size_t i0 = 0; i0 < count; i0 += block) {
      const std::size_t rows = std::min(block, count - i0);
      // Only the columns from the block on: the upper triangle and the block's own square.
      const std::size_t cols = count - i0;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(cols), int(dimension), 1.0f,
                  flat.data() + i0 * dimension, int(dimension), flat.data() + i0 * dimension, int(dimension), 0.0f,
                  products.data(), int(cols));
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = r + 1; c < cols; ++c)
          if (products[r * cols + c] > radius) ++blasPairs;
    }
  });
  row("OpenBLAS SGEMM self-join (upper triangle)", blasTime, blasPairs, "pairs");
  for (auto [name, t] : {std::pair{"wall", &Timing::wall}, std::pair{"cpu", &Timing::cpu}})
    std::printf("%s ratio to FAISS %.2fx, to SGEMM %.2fx (pair scan); %.2fx, %.2fx (whole Duplicates)\n", name,
                pairs.*t / faissTime.*t, pairs.*t / blasTime.*t, scan.*t / faissTime.*t, scan.*t / blasTime.*t);
#endif

  // Exactness: a 2,000-vector sample, pair for pair and group for group.
  const std::size_t sample = std::min<std::size_t>(2000, count);
  std::vector<std::vector<float>> units;
  for (std::size_t i = 0; i < sample; ++i) units.push_back(vision::Unit(vectors[i]));
  bool same = true;
  for (double p : {0.08, 0.12, 0.18}) {
    const Pairs want = reference(units, p);
    const library::UnitMatrix s(std::vector<std::vector<float>>(vectors.begin(), vectors.begin() + sample), dimension);
    const Pairs got = library::ClosePairs(common::Context(), s, p, threads);
    std::vector<catalog::Embedding> part(embeddings.begin(), embeddings.begin() + sample);
    auto found = library::Duplicates(common::Context(), part, dimension, p, threads);
    auto wantGroups = components(sample, want);
    bool groupsSame = found.size() == wantGroups.size();
    for (std::size_t g = 0; groupsSame && g < found.size(); ++g) {
      groupsSame = found[g].Photos.size() == wantGroups[g].size();
      for (std::size_t k = 0; groupsSame && k < wantGroups[g].size(); ++k)
        groupsSame = found[g].Photos[k] == embeddings[wantGroups[g][k]].ID;
    }
    std::printf("sample of %zu at %.2f: %zu pairs, %zu groups; %s\n", sample, p, want.size(), wantGroups.size(),
                got == want && groupsSame ? "identical to the double-precision reference" : "DIFFERENT");
    same = same && got == want && groupsSame;
  }
  return same ? 0 : 1;
}
