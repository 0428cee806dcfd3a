// Large blocks kept mapped for reuse (see memory.h). Blocks are whole mappings of their own,
// so returning one to the system never touches the heap; a thread of its own returns the
// blocks nobody asked for within a few seconds, so an idle program does not hold on to them.

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/parallel.h"
#include "media/memory.h"

namespace ondalux::media {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kGranule = 2u << 20;
constexpr size_t kKeptBlocks = 2;
constexpr auto kKeptFor = std::chrono::seconds(5);

struct Kept {
  void* block;
  size_t length;
  Clock::time_point since;
};

struct Blocks {
  std::mutex mu;
  std::condition_variable wake;
  std::unordered_map<void*, size_t> lengths;  // every block handed out, with its mapped length
  std::vector<Kept> kept;                     // given back, oldest first
  bool reaping = false;
};

// Never destroyed: the reaping thread may still wait on it while the program exits.
Blocks& blocks() {
  static Blocks* b = new Blocks;
  return *b;
}

void unmap(const std::vector<Kept>& gone) {
  for (const Kept& k : gone) ::munmap(k.block, k.length);
}

// Returns the kept blocks older than kKeptFor until none are left.
void reap() {
  Blocks& b = blocks();
  std::unique_lock lock(b.mu);
  while (!b.kept.empty()) {
    b.wake.wait_until(lock, b.kept.front().since + kKeptFor);
    std::vector<Kept> gone;
    const auto now = Clock::now();
    while (!b.kept.empty() && now - b.kept.front().since >= kKeptFor) {
      gone.push_back(b.kept.front());
      b.kept.erase(b.kept.begin());
    }
    lock.unlock();
    unmap(gone);
    lock.lock();
  }
  b.reaping = false;
}

}  // namespace

void* takeLargeBlock(size_t bytes) {
  Blocks& b = blocks();
  const size_t length = (bytes + kGranule - 1) / kGranule * kGranule;
  {
    std::lock_guard lock(b.mu);
    // The smallest kept block that holds BYTES without wasting more than its own size.
    auto best = b.kept.end();
    for (auto it = b.kept.begin(); it != b.kept.end(); ++it) {
      if (it->length >= length && it->length <= 2 * length && (best == b.kept.end() || it->length < best->length)) {
        best = it;
      }
    }
    if (best != b.kept.end()) {
      void* block = best->block;
      b.lengths[block] = best->length;
      b.kept.erase(best);
      return block;
    }
  }
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  try {
    std::lock_guard lock(b.mu);
    b.lengths[block] = length;
  } catch (...) {
    ::munmap(block, length);
    throw std::bad_alloc();
  }
  return block;
}

void giveLargeBlock(void* block) noexcept {
  if (!block) return;
  Blocks& b = blocks();
  std::vector<Kept> gone;
  {
    std::lock_guard lock(b.mu);
    auto it = b.lengths.find(block);
    if (it == b.lengths.end()) return;  // not ours: cannot happen through UninitAllocator
    const Kept k{block, it->second, Clock::now()};
    b.lengths.erase(it);
    try {
      b.kept.push_back(k);
      if (b.kept.size() > kKeptBlocks) {
        gone.push_back(b.kept.front());
        b.kept.erase(b.kept.begin());
      }
      if (!b.reaping) {
        common::detach(reap);
        b.reaping = true;
      }
    } catch (...) {
      // No memory or no thread for the bookkeeping: the block goes back to the system now.
      auto kept = std::find_if(b.kept.begin(), b.kept.end(), [&](const Kept& x) { return x.block == block; });
      if (kept != b.kept.end()) b.kept.erase(kept);
      gone.push_back(k);
    }
  }
  unmap(gone);
}

}  // namespace ondalux::media
