#include "media/image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "media/memory.h"
#include "media/parallel.h"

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
  const unsigned threads = shareCount(static_cast<double>(end - begin), static_cast<double>(kPrefaultShare));
  auto share = [&](unsigned i) { return begin + pages * i / threads * page; };
  runShares(threads, [&](unsigned i) { fault(share(i), share(i + 1), page); });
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
  uintptr_t begin = 0;
  size_t pieces = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

FaultAhead::FaultAhead(void* data, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  if (size < kParallelPrefault) return;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.begin = begin;
  s.pieces = (end - begin + kAheadPiece - 1) / kAheadPiece;
  auto work = [&s, end] {
    for (size_t i; !s.stop.load(std::memory_order_relaxed) && (i = s.next.fetch_add(1)) < s.pieces;) {
      const uintptr_t from = s.begin + i * kAheadPiece;
      populate(from, std::min<uintptr_t>(end, from + kAheadPiece), 0);
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = std::min(kAheadThreads, cores > 1 ? cores - 1 : 1u);
  for (unsigned i = 0; i < threads; i++) {
    try {
      s.threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the writer faults the rest in itself
    }
  }
#else
  (void)data;
  (void)size;
#endif
}

FaultAhead::~FaultAhead() {
  if (!state_) return;
  state_->stop = true;
  for (auto& t : state_->threads) t.join();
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
