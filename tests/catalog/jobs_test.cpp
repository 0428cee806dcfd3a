#include <gtest/gtest.h>

#include "catalog/store.h"
#include "common/util.h"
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
  nlohmann::json j = all[0];
  EXPECT_FALSE(j.contains("target"));
  EXPECT_TRUE(j.contains("ended"));
  EXPECT_THROW(store->GetJob(Context(), "00000000-0000-4000-8000-000000000000"), common::NoRows);
}

}  // namespace
}  // namespace ondalux::catalog
