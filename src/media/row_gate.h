#pragma once
// Hand-over of image rows between a thread that produces them (a decoder, a resampler) and
// threads that consume them while the rest are still being made.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace ondalux::media {

/// How many leading rows of an image are complete. Rows may be finished in any order (mark);
/// waiters are woken whenever the complete prefix grows, and released with an error when the
/// producer gives up.
class RowGate {
public:
  explicit RowGate(uint32_t rows) : done_(rows, 0), rows_(rows) {}
  RowGate(const RowGate&) = delete;
  RowGate& operator=(const RowGate&) = delete;

  /// Rows 0 .. N - 1 are complete (N never decreases; values past the end are clamped).
  void advanceTo(uint32_t n) {
    {
      std::lock_guard lock(mu_);
      if (n > rows_) n = rows_;
      if (n <= prefix_) return;
      for (uint32_t y = prefix_; y < n; y++) done_[y] = 1;
      prefix_ = n;
      extend();
    }
    cv_.notify_all();
  }

  /// Row Y is complete.
  void mark(uint32_t y) {
    bool grew = false;
    {
      std::lock_guard lock(mu_);
      if (y >= rows_ || done_[y]) return;
      done_[y] = 1;
      const uint32_t before = prefix_;
      extend();
      grew = prefix_ != before;
    }
    if (grew) cv_.notify_all();
  }

  /// The producer stopped: every waiter, now and later, is released with an error.
  void fail() {
    {
      std::lock_guard lock(mu_);
      failed_ = true;
    }
    cv_.notify_all();
  }

  /// Blocks until rows 0 .. N - 1 are complete; returns how many leading rows are complete by
  /// then (at least N, clamped to the row count). Throws common::Error("rows unavailable") when
  /// the producer failed first.
  uint32_t wait(uint32_t n) const {
    if (n > rows_) n = rows_;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return prefix_ >= n || failed_; });
    if (prefix_ < n) throw common::Error("rows unavailable");
    return prefix_;
  }

private:
  void extend() {
    while (prefix_ < rows_ && done_[prefix_]) prefix_++;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<uint8_t> done_;
  uint32_t rows_;
  uint32_t prefix_ = 0;
  bool failed_ = false;
};

}  // namespace ondalux::media
