#pragma once
// One feeder, a few workers and a collector: items go out in order, are worked on in parallel,
// and their results come back to the calling thread.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"

namespace ondalux::common {

/// The threads of a pipeline and what may wait between them.
struct PipelineShape {
  int Workers = 1;          // threads that work on the items, at least 1
  std::size_t Waiting = 1;  // items fed and not yet taken by a worker
  std::size_t Done = 1;     // results not yet taken by the collector
};

/// Runs FEED on a thread of its own, SHAPE.Workers workers, and the collector on the calling
/// thread:
/// - FEED(ctx, push) hands ITEMs on in order with push(item), which returns false once the
///   pipeline stops (FEED then returns);
/// - WORK(ctx, item) returns the item's result; the workers take the items in the order fed;
/// - COLLECT(result) takes every result a worker returned, in the order they were finished
///   (with one worker, the order fed).
/// FEED and WORK get CTX's cancellation and the pipeline's own: when one stage fails, the
/// others stop at their next item. An exception of WORK or COLLECT is rethrown once every
/// thread has ended (the first one wins); common::Cancelled out of WORK only stops that worker.
/// An exception of FEED ends the feeding only: what was fed is still worked on and collected,
/// then it is rethrown. A cancelled CTX stops the feeder and the workers at their next item; the
/// results already returned are collected, and the pipeline returns: the caller's own check
/// reports the cancellation after keeping what was done.
template <class Item, class Feed, class Work, class Collect>
void runPipeline(const Context& ctx, PipelineShape shape, Feed&& feed, Work&& work, Collect&& collect) {
  using Result = std::decay_t<std::invoke_result_t<Work&, const Context&, Item&>>;
  std::stop_source stop;
  std::stop_callback forward(ctx.token(), [&] { stop.request_stop(); });
  const Context child(stop.get_token(), ctx.deadline());
  Channel<Item> items(std::max<std::size_t>(shape.Waiting, 1));
  Channel<Result> results(std::max<std::size_t>(shape.Done, 1));
  std::exception_ptr failure, feedFailure;
  std::mutex failureMu;
  std::atomic<bool> failed{false};
  auto fail = [&](std::exception_ptr e) {
    {
      std::lock_guard lock(failureMu);
      if (!failure) failure = std::move(e);
    }
    failed = true;
    stop.request_stop();
    items.close();
    results.close();
  };

  const int workers = std::max(shape.Workers, 1);
  std::atomic<int> running{workers};
  std::vector<std::thread> threads;
  auto worker = [&] {
    try {
      while (auto item = items.pop()) {
        if (child.cancelled()) break;
        if (!results.push(work(child, *item))) break;
      }
    } catch (const Cancelled&) {
      // Stopped with CTX or with the pipeline; the results so far still count.
    } catch (...) {
      fail(std::current_exception());
    }
    if (--running == 0) results.close();
  };
  try {
    threads.reserve(static_cast<std::size_t>(workers) + 1);
    threads.emplace_back([&] {
      try {
        feed(child, [&](Item item) { return !child.cancelled() && items.push(std::move(item)); });
      } catch (...) {
        feedFailure = std::current_exception();
      }
      items.close();
    });
    for (int w = 0; w < workers; ++w) threads.emplace_back(worker);
  } catch (...) {
    fail(std::current_exception());  // no thread to be had: what started stops
  }

  try {
    while (!failed) {
      std::optional<Result> r = results.pop();
      if (!r || failed) break;
      collect(std::move(*r));
    }
  } catch (...) {
    fail(std::current_exception());
  }
  stop.request_stop();
  items.close();
  results.close();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  if (feedFailure) std::rethrow_exception(feedFailure);
}

}  // namespace ondalux::common
