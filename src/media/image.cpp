#include "media/image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stop_token>
#include <vector>

#include "common/parallel.h"
#include "common/util.h"
#include "media/memory.h"

namespace ondalux::media {

namespace {

// Below this a single thread faults the pages in about as fast as threads start.
constexpr size_t kParallelPrefault = 16u << 20;
// Each thread takes a share of at least this much.
constexpr size_t kPrefaultShare = 8u << 20;

// Writing one byte per page is the cheapest way to fault a page in, and it scales with threads,
// which the kernel's own prefault does not; it is only for memory that holds nothing yet.
void touch(uintptr_t begin, uintptr_t end, size_t page) {
  for (uintptr_t p = begin; p < end; p += page) *reinterpret_cast<volatile char*>(p) = 0;
}

void populate(uintptr_t begin, uintptr_t end, size_t) {
#if defined(MADV_POPULATE_WRITE)
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)end;
#endif
}

// Runs FAULT over the whole pages of [DATA, DATA + SIZE), in shares on up to sixteen threads.
void parallelPages(void* data, size_t size, void (*fault)(uintptr_t, uintptr_t, size_t)) {
  if (size < kParallelPrefault) return;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  const size_t pages = (end - begin) / page;
  const unsigned threads = common::shareCount(static_cast<double>(end - begin), static_cast<double>(kPrefaultShare));
  auto share = [&](unsigned i) { return begin + pages * i / threads * page; };
  common::runShares(threads, [&](unsigned i) { fault(share(i), share(i + 1), page); });
}

}  // namespace

void prefault(void* data, size_t size) { parallelPages(data, size, populate); }

void prefaultFresh(void* data, size_t size) { parallelPages(data, size, touch); }

// Pieces small enough that the writer soon has pages to use, large enough that one call of the
// kernel's populate does real work; a few threads are enough to stay ahead of any decoder and
// more only contend for the same page-table locks.
constexpr size_t kAheadPiece = 2u << 20;
constexpr unsigned kAheadThreads = 3;

struct FaultAhead::State {
  std::stop_source stop;
  std::unique_ptr<common::Background> faulting;
};

FaultAhead::FaultAhead(void* data, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  if (size < kParallelPrefault) return;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  state_ = std::make_unique<State>();
  const size_t pieces = (end - begin + kAheadPiece - 1) / kAheadPiece;
  const int cores = common::usableProcessors();
  const auto threads = static_cast<int>(std::min<unsigned>(kAheadThreads, cores > 1 ? cores - 1 : 1));
  // The writer is the caller: the pieces are faulted in beside it, and a stop leaves the rest to
  // the writer (when no thread can be had at all, the writer faults every page itself).
  state_->faulting = std::make_unique<common::Background>(
      [ctx = common::Context(state_->stop.get_token()), begin, end, pieces, threads] {
        common::parallelFor(ctx, pieces, threads, [&](size_t i) {
          const uintptr_t from = begin + i * kAheadPiece;
          populate(from, std::min<uintptr_t>(end, from + kAheadPiece), 0);
        });
      });
#else
  (void)data;
  (void)size;
#endif
}

FaultAhead::~FaultAhead() {
  if (state_) state_->stop.request_stop();
}

Image::Image(uint32_t w, uint32_t h) : Width(w), Height(h) { Pixels.assign(byteSize(w, h), 0); }

Image Image::unfaulted(uint32_t w, uint32_t h) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Pixels.resize(byteSize(w, h));
  return img;
}

Image Image::uninitialised(uint32_t w, uint32_t h) {
  Image img = unfaulted(w, h);
  prefaultFresh(img.Pixels.data(), img.Pixels.size());
  return img;
}

}  // namespace ondalux::media
