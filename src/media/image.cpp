#include "media/image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

Image::Image(uint32_t w, uint32_t h) : width(w), height(h) { pixels.assign(byteSize(w, h), 0); }

Image Image::uninitialised(uint32_t w, uint32_t h) {
  Image img;
  img.width = w;
  img.height = h;
  img.pixels.resize(byteSize(w, h));
  return img;
}

}  // namespace ondalux::media
