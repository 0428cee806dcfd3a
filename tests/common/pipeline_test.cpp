#include "common/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace ondalux::common {
namespace {

// Feeds 0 .. COUNT - 1 and stops feeding when the pipeline does; FED counts what went in.
auto numbers(int count, std::atomic<int>& fed) {
  return [count, &fed](const Context&, const auto& push) {
    for (int i = 0; i < count; ++i) {
      if (!push(i)) return;
      ++fed;
    }
  };
}

// With one worker the collector sees the results in the order fed; with several, every result
// once. The collector is the calling thread, the feeder and the workers are not.
TEST(PipelineTest, TheCollectorOnTheCallingThreadTakesEveryResult) {
  const auto caller = std::this_thread::get_id();
  for (int workers : {1, 3, 8}) {
    std::atomic<int> fed{0};
    std::atomic<bool> workedHere{false};
    std::vector<int> seen;
    bool collectedElsewhere = false;
    runPipeline<int>(
        Context(), {workers, 2, 2}, numbers(500, fed),
        [&](const Context&, int i) {
          if (std::this_thread::get_id() == caller) workedHere = true;
          return std::to_string(i);
        },
        [&](const std::string& r) {
          if (std::this_thread::get_id() != caller) collectedElsewhere = true;
          seen.push_back(std::stoi(r));
        });
    std::vector<int> all(500);
    std::iota(all.begin(), all.end(), 0);
    if (workers == 1) {
      EXPECT_EQ(seen, all);
    }
    EXPECT_EQ(std::multiset<int>(seen.begin(), seen.end()), std::multiset<int>(all.begin(), all.end())) << workers;
    EXPECT_FALSE(workedHere);
    EXPECT_FALSE(collectedElsewhere);
  }
}

// A worker's or the collector's failure stops the feeder and the other stages, and is what the
// pipeline throws.
TEST(PipelineTest, AWorkerOrCollectorFailureStopsEveryStage) {
  constexpr int kItems = 1000000;
  struct Case {
    const char* name;
    bool inWorker;
  };
  for (const Case& c : {Case{"worker", true}, Case{"collector", false}}) {
    std::atomic<int> fed{0};
    std::string message;
    try {
      runPipeline<int>(
          Context(), {3, 4, 4}, numbers(kItems, fed),
          [&](const Context&, int i) {
            if (c.inWorker && i == 7) throw Error("bad item");
            return i;
          },
          [&](int i) {
            if (!c.inWorker && i == 7) throw Error("bad item");
          });
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "bad item") << c.name;
    EXPECT_LT(fed, kItems) << c.name;
  }
}

// The feeder's failure ends the feeding: what it fed is still worked on and collected.
TEST(PipelineTest, AFeederFailureComesAfterWhatWasFed) {
  std::vector<int> seen;
  EXPECT_THROW(runPipeline<int>(
                   Context(), {2, 1, 1},
                   [](const Context&, const auto& push) {
                     for (int i = 0; i < 5; ++i) push(i);
                     throw Error("listing failed");
                   },
                   [](const Context&, int i) { return i; }, [&](int i) { seen.push_back(i); }),
               Error);
  EXPECT_EQ(std::multiset<int>(seen.begin(), seen.end()), (std::multiset<int>{0, 1, 2, 3, 4}));
}

// A cancelled context stops the feeder and the workers; the results already returned are
// collected and the pipeline returns, leaving the report to the caller. A worker that sees the
// cancellation as Cancelled only stops.
TEST(PipelineTest, CancellationStopsFeedingAndKeepsWhatWasDone) {
  constexpr int kItems = 1000000;
  std::stop_source stop;
  std::atomic<int> fed{0}, returned{0};
  int collected = 0;
  runPipeline<int>(
      Context(stop.get_token()), {3, 2, 2}, numbers(kItems, fed),
      [&](const Context& ctx, int i) {
        if (i == 20) stop.request_stop();
        ctx.check();
        ++returned;
        return i;
      },
      [&](int) { ++collected; });
  EXPECT_LT(fed, kItems);
  EXPECT_EQ(collected, returned);
  EXPECT_GT(collected, 0);
}

}  // namespace
}  // namespace ondalux::common
