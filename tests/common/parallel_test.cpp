#include "common/parallel.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/util.h"

namespace ondalux::common {
namespace {

// Every item runs once, on no more threads than asked for or than there are items, and a
// worker index never runs two items at the same time.
TEST(ParallelForTest, EveryItemOnceOnAtMostTheThreadsAskedFor) {
  struct Case {
    std::size_t items;
    int threads;
    std::size_t most;  // threads that may take part
  };
  const std::vector<Case> cases = {{0, 4, 0}, {1, 4, 1}, {3, 16, 3}, {1000, 1, 1}, {1000, 2, 2}, {1000, 7, 7}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> runs(c.items);
    std::vector<std::atomic<bool>> busy(16);
    std::atomic<bool> overlapped{false}, workerTooHigh{false};
    std::mutex idsMu;
    std::set<std::thread::id> ids;
    parallelFor(Context(), c.items, c.threads, [&](std::size_t i, unsigned worker) {
      if (worker >= c.most) {
        workerTooHigh = true;
        return;
      }
      if (busy[worker].exchange(true)) overlapped = true;
      ++runs[i];
      {
        std::lock_guard lock(idsMu);
        ids.insert(std::this_thread::get_id());
      }
      busy[worker] = false;
    });
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(runs[i], 1) << c.items << " items, item " << i;
    EXPECT_LE(ids.size(), c.most) << c.items << " items on " << c.threads;
    EXPECT_FALSE(overlapped) << c.items << " items on " << c.threads;
    EXPECT_FALSE(workerTooHigh) << c.items << " items on " << c.threads;
  }
}

// Without a count the threads are the processors the affinity allows: one processor, one thread.
TEST(ParallelForTest, TheDefaultCountFollowsTheAffinity) {
  cpu_set_t saved, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::set<std::thread::id> ids;
  parallelFor(Context(), 100, 0, [&](std::size_t) { ids.insert(std::this_thread::get_id()); });
  ::sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Each thread stops at its own failure and no thread takes an item after one: with every item
// failing, at most one item per thread ran and one of their errors comes out; on one thread,
// the first item's. Exceptions of any type come out as they were thrown.
TEST(ParallelForTest, TheFirstFailureWinsAndNoItemStartsAfterIt) {
  for (int threads : {1, 3, 8}) {
    std::atomic<int> started{0};
    std::string message;
    try {
      parallelFor(Context(), 1000, threads, [&](std::size_t i) {
        ++started;
        throw std::runtime_error("item " + std::to_string(i));
      });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_LE(started, threads);
    EXPECT_GE(started, 1);
    if (threads == 1) {
      EXPECT_EQ(message, "item 0");
    } else {
      EXPECT_TRUE(message.starts_with("item ")) << message;
    }
  }
  EXPECT_THROW(parallelFor(Context(), 10, 2,
                           [](std::size_t i) {
                             if (i == 4) throw 42;
                           }),
               int);
}

// One failing item stops the others, which keep running their current item only.
TEST(ParallelForTest, OneFailureStopsTheOtherThreads) {
  constexpr std::size_t kItems = 200000;
  std::atomic<bool> thrown{false};
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(parallelFor(Context(), kItems, 4,
                           [&](std::size_t i) {
                             if (i == 0) {
                               thrown = true;
                               throw Error("broken");
                             }
                             while (!thrown) std::this_thread::yield();
                             ++ran;
                           }),
               Error);
  EXPECT_LT(ran, kItems - 1);
}

// A cancelled context stops the loop with Cancelled, before the first item when it already is.
TEST(ParallelForTest, CancellationStopsEveryThread) {
  constexpr std::size_t kItems = 200000;
  std::stop_source stop;
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(parallelFor(Context(stop.get_token()), kItems, 4,
                           [&](std::size_t i) {
                             ++ran;
                             if (i == 10) stop.request_stop();
                           }),
               Cancelled);
  EXPECT_LT(ran, kItems);

  ran = 0;
  EXPECT_THROW(parallelFor(Context(stop.get_token()), 5, 2, [&](std::size_t) { ++ran; }), Cancelled);
  EXPECT_EQ(ran, 0u);
}

// Shares are numbered 0 .. count - 1 and all run, whatever the processors.
TEST(ParallelForTest, SharesRunOnceEachAndTheirCountStaysWithinTheProcessors) {
  for (unsigned count : {1u, 5u, 16u}) {
    std::vector<std::atomic<int>> runs(count);
    runShares(count, [&](unsigned share) { ++runs[share]; });
    for (unsigned s = 0; s < count; ++s) EXPECT_EQ(runs[s], 1) << count << " shares, share " << s;
  }
  EXPECT_EQ(shareCount(10, 100), 1u);
  EXPECT_EQ(shareCount(1e12, 1), std::min(16u, static_cast<unsigned>(usableProcessors())));
  EXPECT_THROW(runShares(3,
                         [](unsigned share) {
                           if (share == 2) throw Error("share failed");
                         }),
               Error);
}

// Work alongside runs on a thread of its own, its result and its failure coming through the
// future; detached work runs on a thread of its own too.
TEST(ParallelForTest, WorkAlongsideGivesItsResultOrFailureToTheFuture) {
  const auto caller = std::this_thread::get_id();
  std::future<std::thread::id> where = alongside([] { return std::this_thread::get_id(); });
  EXPECT_NE(where.get(), caller);
  std::future<int> failing = alongside([]() -> int { throw Error("read failed"); });
  EXPECT_THROW(failing.get(), Error);

  auto done = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> detached = done->get_future();
  detach([done] { done->set_value(std::this_thread::get_id()); });
  EXPECT_NE(detached.get(), caller);
}

}  // namespace
}  // namespace ondalux::common
