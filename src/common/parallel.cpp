/*
 * Spreads work over threads, either as a loop whose threads claim item indexes from a shared
 * counter or as one task beside the caller. Both catch an exception on the thread that raised it
 * and rethrow it only after joining. Detached work has no such path, so an exception escaping it
 * terminates the process.
 */
#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/util.h"

namespace ondalux::common {

namespace detail {

void parallelFor(const Context& ctx, std::size_t n, int threads,
                 const std::function<void(std::size_t item, unsigned worker)>& fn) {
  if (n == 0) return;
  const std::size_t wanted =
      threads > 0 ? static_cast<std::size_t>(threads) : static_cast<std::size_t>(usableProcessors());
  const auto width = static_cast<unsigned>(std::min(wanted, n));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failureMu;
  auto run = [&](unsigned worker) {
    try {
      // The stop test comes first, so no index is claimed after a failure is seen; fetch_add hands
      // each index out once.
      for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) {
        ctx.check();
        fn(i, worker);
      }
    } catch (...) {
      std::lock_guard lock(failureMu);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(width - 1);
  for (unsigned w = 1; w < width; ++w) {
    try {
      helpers.emplace_back(run, w);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those running take the rest
    }
  }
  run(0);
  // The helpers hold references to this frame's locals, so they must end before it returns or
  // reads failure unlocked.
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

unsigned shareCount(double total, double per) {
  const auto cores = static_cast<double>(std::min(usableProcessors(), 16));
  const double wanted = per > 0 ? total / per : 1.0;
  // The cast rounds down to keep shares large enough: total 10, per 4 gives 2.5, hence 2 shares of
  // 5.
  return static_cast<unsigned>(std::clamp(wanted, 1.0, cores));
}

void detach(std::function<void()> work) { std::thread(std::move(work)).detach(); }

Background::Background(std::function<void()> work) : work_(std::move(work)) {
  try {
    thread_ = std::thread([this] {
      try {
        work_();
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // started() tells the caller to do without.
  }
}

Background::~Background() {
  if (thread_.joinable()) thread_.join();
}

void Background::join() {
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace ondalux::common
