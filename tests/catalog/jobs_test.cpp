/*
 * Checks job rows: their listing, their JSON keys and the times the store gives them. Each test
 * opens its own store in a temporary folder and drives a job through StartJob and then UpdateJob
 * or InterruptJobs.
 */
#include <gtest/gtest.h>

#include "catalog/store.h"
#include "common/util.h"
#include "fakes.h"
#include "test_util.h"

namespace ondalux::catalog {
namespace {

using common::Context;
using ondalux::testing::TempDir;

// A row as the runner leaves it: started, then written in its final form.
Job endedJob(Store& store, const std::string& kind) {
  Job job;
  job.ID = common::newID();
  job.Kind = kind;
  job.Target = "null";
  job.State = job_state::Running;
  job.Started = common::now();
  store.StartJob(Context(), job);
  // Ended is not set here; the store fills it from its own clock, as the second test shows.
  job.State = job_state::Completed;
  store.UpdateJob(Context(), job);
  return job;
}

TEST(JobRecordTest, JobsListNewestFirstWithLimitAndKind) {
  TempDir tmp;
  auto store = Store::Open(Context(), tmp.path());
  for (const char* kind : {"import", "index", "import"}) endedJob(*store, kind);
  auto all = store->Jobs(Context(), 20, "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Kind, "import");
  EXPECT_EQ(all[1].Kind, "index");
  EXPECT_EQ(store->Jobs(Context(), 2, "").size(), 2u);
  EXPECT_EQ(store->Jobs(Context(), 20, "import").size(), 2u);
  nlohmann::ordered_json j = all[0];
  // The target is stored but does not appear among the JSON keys.
  EXPECT_EQ(ondalux::testing::keysOf(j), (std::vector<std::string>{"id", "kind", "state", "total", "processed",
                                                                   "failed", "detail", "started", "ended"}));
  EXPECT_THROW(store->GetJob(Context(), "00000000-0000-4000-8000-000000000000"), common::NoRows);
}

// An interrupted job ends when the next process finds it, not when it started.
TEST(JobRecordTest, InterruptedJobsEndAtTheClocksTime) {
  TempDir tmp;
  // Declared before the store so that it outlives it: the store goes on reading this clock after
  // Open.
  ondalux::testing::ManualClock clock(1600000000000);
  auto store = Store::Open(Context(), tmp.path(), clock);
  Job done = endedJob(*store, "import");
  Job left;
  left.ID = common::newID();
  left.Kind = "index";
  left.Target = "null";
  left.State = job_state::Running;
  store->StartJob(Context(), left);
  // One minute is 60000 ms, so Ended becomes 1600000060000 and can be told apart from Started.
  clock.advance(std::chrono::minutes(1));
  store->InterruptJobs(Context());
  Job row = store->GetJob(Context(), left.ID);
  EXPECT_EQ(row.State, "interrupted");
  EXPECT_EQ(row.Started, 1600000000000);
  EXPECT_EQ(row.Ended, 1600000060000);
  EXPECT_EQ(store->GetJob(Context(), done.ID).Ended, 1600000000000);  // finished before: untouched
}

}  // namespace
}  // namespace ondalux::catalog
