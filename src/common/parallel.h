#pragma once
// Work shared out over threads: one loop over items, the same loop as fixed shares, and work
// alongside the caller. Every count of threads starts from the processors this
// process may run on (its affinity), never from the machine's total.

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/context.h"

namespace ondalux::common {

/// Runs FN for every item 0 .. N - 1 on up to THREADS threads (0: usableProcessors()), the
/// calling thread one of them, never more threads than items. Threads take the next item in
/// ascending order as they come free; FN(item) or FN(item, worker), where WORKER (below the
/// number of threads) names the thread, for state of its own.
///
/// The first exception of FN wins: every thread stops before its next item and, once all have
/// ended, it is rethrown. A cancelled CTX stops them the same way with common::Cancelled. Only
/// what ends the whole operation belongs in an exception; a failure that is the result of one
/// item (a photo that cannot be read) is FN's to record in that item's result. Returns when
/// every thread has ended; without a thread to be had, the running ones take every item.
template <class Fn>
void parallelFor(const Context& ctx, std::size_t n, int threads, Fn&& fn);

/// How many shares TOTAL units of work are worth when each share should hold at least PER
/// units: from 1 up to the usable processors, at most 16.
unsigned shareCount(double total, double per);

/// Runs WORK(0) .. WORK(COUNT - 1), each share on a thread of its own (the calling thread one
/// of them), and rethrows the first failure once all have ended. What a share computes depends
/// on its index only, so a result does not depend on which thread ran it.
template <class Work>
void runShares(unsigned count, Work&& work) {
  parallelFor(Context(), count, static_cast<int>(count),
              [&work](std::size_t share) { work(static_cast<unsigned>(share)); });
}

/// Starts WORK on a thread of its own and returns the future of its result; when no thread can
/// be had, WORK runs on the thread that asks for the result.
template <class Work>
auto alongside(Work&& work) -> std::future<std::invoke_result_t<std::decay_t<Work>&>> {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::forward<Work>(work));
  }
}

/// Starts WORK on a thread of its own that nobody joins (it must end by itself, and keep alive
/// whatever it uses). Throws std::system_error when no thread can be had.
void detach(std::function<void()> work);

/// One piece of work on a thread of its own, alongside the caller's.
class Background {
public:
  /// Starts WORK; when no thread can be had, started() is false and WORK never runs.
  explicit Background(std::function<void()> work);
  /// Waits for the work (its failure, if join() was not called, is dropped).
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return thread_.joinable(); }
  /// Waits for the work to end and rethrows its failure. Only once, and only when started().
  void join();

private:
  std::function<void()> work_;
  std::exception_ptr failure_;
  std::thread thread_;
};

namespace detail {
void parallelFor(const Context& ctx, std::size_t n, int threads,
                 const std::function<void(std::size_t item, unsigned worker)>& fn);
}  // namespace detail

template <class Fn>
void parallelFor(const Context& ctx, std::size_t n, int threads, Fn&& fn) {
  if constexpr (std::is_invocable_v<Fn&, std::size_t, unsigned>) {
    detail::parallelFor(ctx, n, threads, [&fn](std::size_t item, unsigned worker) { fn(item, worker); });
  } else {
    detail::parallelFor(ctx, n, threads, [&fn](std::size_t item, unsigned) { fn(item); });
  }
}

}  // namespace ondalux::common
