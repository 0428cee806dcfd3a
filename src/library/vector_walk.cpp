/*
 * Walks the stored vectors of a space in batches and supplies the dot products used on them. The
 * walk keeps one read running in the background while the caller's function works on the batch
 * before it. The row position is shared by successive reads, which is sound because a read is
 * started only after the previous one has been collected.
 */
#include "library/vector_walk.h"

#include <algorithm>
#include <cstring>
#include <future>

#include "catalog/embeddings.h"

namespace ondalux::library {

namespace {

// Vectors per statement: large enough that statements cost little, small enough that the
// connection is soon free for others.
constexpr int kWalkBatch = 4096;

VectorBatch readBatch(const common::Context& ctx, catalog::Store& store, const std::string& space, size_t dimension,
                      bool withIDs, int64_t& afterRow) {
  VectorBatch b;
  b.Dimension = dimension;
  // Sized for a full batch and zero-filled; Rows tells how much of it counts. At dimension 512
  // that is 4096 x 512 floats, or 8 MiB.
  b.Data.resize(static_cast<size_t>(kWalkBatch) * dimension);
  b.Usable.assign(kWalkBatch, 0);
  if (withIDs) b.IDs.reserve(kWalkBatch);
  store.VisitEmbeddings(ctx, space, afterRow, kWalkBatch, [&](std::string_view id, std::string_view blob) {
    // A blob of another length still takes up a row, left as zeros with Usable 0, so that row
    // numbers stay in step with IDs.
    if (blob.size() == dimension * 4) {
      catalog::DecodeVectorInto(blob, std::span<float>(b.Data.data() + b.Rows * dimension, dimension));
      b.Usable[b.Rows] = 1;
    }
    if (withIDs) b.IDs.emplace_back(id);
    ++b.Rows;
  });
  return b;
}

}  // namespace

void walkVectors(const common::Context& ctx, catalog::Store& store, const std::string& space, size_t dimension,
                 bool withIDs, const std::function<void(const VectorBatch&)>& work) {
  int64_t after = 0;
  auto read = [&] { return readBatch(ctx, store, space, dimension, withIDs, after); };
  std::future<VectorBatch> pending = std::async(std::launch::async, read);
  for (;;) {
    VectorBatch batch = pending.get();
    // A short batch marks the end: 10000 vectors arrive as 4096, 4096 and 1808. With exactly 8192,
    // or none at all, the last batch is empty, so WORK must accept Rows == 0.
    const bool last = batch.Rows < static_cast<size_t>(kWalkBatch);
    if (!last) pending = std::async(std::launch::async, read);
    // If this or WORK throws, the destructor of pending waits for the running read, so the locals
    // that read refers to are still alive.
    ctx.check();
    work(batch);
    if (last) break;
  }
}

// Wider vector registers where the processor has them; the sums are the same either way.
__attribute__((target_clones("avx2", "default"))) std::pair<double, double> dotAndNorm(std::span<const float> e,
                                                                                       std::span<const float> v) {
  constexpr size_t kLanes = 8;
  double dot[kLanes] = {}, norm[kLanes] = {};
  // The length comes from E alone, so V must hold at least as many floats.
  const size_t n = e.size();
  size_t i = 0;
  // With 20 floats, two rounds of eight fill the lanes and the last four go through the loop
  // below.
  for (; i + kLanes <= n; i += kLanes)
    for (size_t k = 0; k < kLanes; ++k) {
      double x = e[i + k];
      dot[k] += x * double(v[i + k]);
      norm[k] += x * x;
    }
  double d = 0, nn = 0;
  for (; i < n; ++i) {
    d += double(e[i]) * double(v[i]);
    nn += double(e[i]) * double(e[i]);
  }
  for (size_t k = 0; k < kLanes; ++k) {
    d += dot[k];
    nn += norm[k];
  }
  return {d, nn};
}

__attribute__((target_clones("avx2", "default"))) double dot(std::span<const float> a, std::span<const float> b) {
  constexpr size_t kLanes = 8;
  double acc[kLanes] = {};
  // The shorter length decides; surplus floats of the longer span are ignored.
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t k = 0; k < kLanes; ++k) acc[k] += double(a[i + k]) * double(b[i + k]);
  double sum = 0;
  for (; i < n; ++i) sum += double(a[i]) * double(b[i]);
  // Floating-point sums depend on their order, so changing the order of tail and lanes could
  // change the last digits.
  for (double x : acc) sum += x;
  return sum;
}

}  // namespace ondalux::library
