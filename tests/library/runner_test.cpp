/*
 * Runs background jobs through a Runner on a real store and checks the rows they leave behind. A
 * test starts a job with a small piece of work, waits for the runner to become idle, then reads
 * the row back, since the state and detail are settled only when the work ends. Further tests
 * cover the stored form of job targets, cancelling, the rule of one job at a time, the rate of
 * progress writes, and a process killed in the middle of a job.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "catalog/store_db.h"  // the store's own connection, to count its writes
#include "catalog/store.h"
#include "library/exact_json.h"
#include "fakes.h"
#include "library/runner.h"
#include "test_util.h"

namespace ondalux::library {
namespace {

using catalog::Store;
using namespace std::chrono_literals;
using ondalux::testing::TempDir;

// Waits until the runner is idle again and returns the job's row.
catalog::Job finished(Runner& runner, Store& store, const std::string& id) {
  // Waits at most 500 times 10 ms, about five seconds, so a stuck job fails the test instead of
  // hanging it here. The check after the loop is not fatal, and the row is still read.
  for (int i = 0; i < 500 && runner.Busy(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(runner.Busy());
  return store.GetJob(Context(), id);
}

// Members are destroyed in reverse order: the runner goes first, then its store, and the directory
// under both last. Reordering them would pull the files away from a live store.
struct RunnerTest : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<Store> store = Store::Open(Context(), tmp.path());
  Runner runner{store};
};

TEST(RunnerClockTest, StartAndEndAreTheClocksTimes) {
  TempDir tmp;
  // Declared before the store and the runner because both use it until they are destroyed.
  ondalux::testing::ManualClock clock(1600000000000);
  auto store = Store::Open(Context(), tmp.path(), clock);
  Runner runner(store, clock);
  // The work moves the clock by 5 seconds, so the end is exactly 5000 ms after the start. The
  // start must be taken before the work runs.
  Job job =
      runner.Start("index", nullptr, [&](const Context&, Job&, auto&) { clock.advance(std::chrono::seconds(5)); });
  EXPECT_EQ(job.Started, 1600000000000);
  Job row = finished(runner, *store, job.ID);
  EXPECT_EQ(row.Started, 1600000000000);
  EXPECT_EQ(row.Ended, 1600000005000);
}

TEST_F(RunnerTest, FinalStatesFollowTheOutcome) {
  struct Case {
    const char* name;
    Work work;
    const char* state;
    // A failed item gives "partial" even though the work returned normally. The text of a
    // common::Error becomes the detail as it stands, while another exception gets the prefix "job
    // failed: ".
    const char* detail;
  } cases[] = {
      {"clean", [](const Context&, Job& j, auto&) { j.Detail = "Imported 3 photos"; }, "completed",
       "Imported 3 photos"},
      {"one failed", [](const Context&, Job& j, auto&) { j.Failed = 1; }, "partial", ""},
      {"error", [](const Context&, Job&, auto&) { throw common::Error("disk on fire"); }, "failed", "disk on fire"},
      {"escaped", [](const Context&, Job&, auto&) { throw std::out_of_range("vector::at"); }, "failed",
       "job failed: vector::at"},
  };
  for (auto& c : cases) {
    Job job = runner.Start("index", nullptr, c.work);
    EXPECT_EQ(job.State, "running");
    Job row = finished(runner, *store, job.ID);
    EXPECT_EQ(row.State, c.state) << c.name;
    EXPECT_EQ(row.Detail, c.detail) << c.name;
    EXPECT_TRUE(row.Ended.has_value()) << c.name;
    EXPECT_EQ(row.Target, "null");
  }
}

// Resume reads the stored target back: every byte of a path must survive, and targets of
// ordinary paths keep the text they always had.
TEST_F(RunnerTest, TargetsKeepTheExactBytesOfTheirStrings) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json target;
    std::string stored;
  } cases[] = {
      {"null", nullptr, "null"},
      {"UTF-8 path", json::array({json{{"id", "r"}, {"path", "/p/\xc3\xa9t\xc3\xa9 100% \xf0\x9f\x93\xb7"}}}),
       "[{\"id\":\"r\",\"path\":\"/p/\xc3\xa9t\xc3\xa9 100% \xf0\x9f\x93\xb7\"}]"},
      {"bytes ff fe", "/p/\xff\xfe", R"({"$bytes":"/p/%FF%FE"})"},
      {"percent beside a bad byte", "50%\xff", R"({"$bytes":"50%25%FF"})"},
      {"valid beside bad", "\xc3\xa9\xff", "{\"$bytes\":\"\xc3\xa9%FF\"}"},
      {"cut sequence", "a\xc3", R"({"$bytes":"a%C3"})"},
      {"surrogate", "\xed\xa0\x80", R"({"$bytes":"%ED%A0%80"})"},
      {"overlong", "\xc0\xaf", R"({"$bytes":"%C0%AF"})"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"({"$bytes":"%F4%90%80%80"})"},
      {"marker key", json{{"$bytes", "x"}}, R"({"$$bytes":"x"})"},
      {"nested", json::array({json{{"path", "\xff"}, {"n", 1}}}), R"([{"n":1,"path":{"$bytes":"%FF"}}])"},
  };
  for (auto& c : cases) {
    Job job = runner.Start("import", c.target, [](const Context&, Job&, auto&) {});
    Job row = finished(runner, *store, job.ID);
    EXPECT_EQ(row.Target, c.stored) << c.name;
    // Comparing the parsed value, not only the text, proves that the escaping can be undone.
    EXPECT_EQ(parseExactJSON(row.Target), c.target) << c.name;
  }
  // An escape needs two hex digits: "%F" is cut short and "%GG" is not hex. Both are refused
  // instead of being read as plain text.
  for (const char* bad : {R"({"$bytes":"%F"})", R"({"$bytes":"%GG"})"})
    EXPECT_THROW(parseExactJSON(bad), common::Error) << bad;
}

TEST_F(RunnerTest, CancelWinsOverTheWorksError) {
  std::atomic<bool> started{false};
  Job job = runner.Start("import", nlohmann::json::array(), [&](const Context& ctx, Job&, auto&) {
    // The flag tells the test that the work is running, so the cancel reaches a job in progress
    // and the error is thrown only after it.
    started = true;
    while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
    throw common::Error("read failed");
  });
  while (!started) std::this_thread::sleep_for(1ms);
  // An id that is not the current job's must leave the running job alone.
  EXPECT_FALSE(runner.CancelJob("00000000-0000-4000-8000-000000000000"));
  EXPECT_TRUE(runner.CancelJob(job.ID));
  Job row = finished(runner, *store, job.ID);
  EXPECT_EQ(row.State, "cancelled");
  EXPECT_EQ(row.Detail, "Completed items have been kept. Resume to continue.");
  EXPECT_FALSE(runner.CancelJob(job.ID));  // already ended
}

// A cancelled job says how to go on: Resume where it continues the job, its screen otherwise.
TEST_F(RunnerTest, ACancelledJobsDetailSaysHowToGoOn) {
  const std::string resume = "Completed items have been kept. Resume to continue.";
  const std::string restart = "Completed items have been kept. Start it again from its screen.";
  const std::pair<const char*, std::string> cases[] = {
      {"import", resume}, {"index", resume},   {"categorize", resume}, {"model-download", resume},
      {"tags", restart},  {"export", restart}, {"relink", restart},    {"model", restart},
  };
  for (const auto& [kind, detail] : cases) {
    Job job = runner.Start(kind, nullptr, [&](const Context& ctx, Job&, auto&) {
      while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(runner.CancelJob(job.ID));
    Job row = finished(runner, *store, job.ID);
    EXPECT_EQ(row.State, "cancelled") << kind;
    EXPECT_EQ(row.Detail, detail) << kind;
  }
}

TEST_F(RunnerTest, OneJobAtATimeAndIdleGuardsChanges) {
  // Idle hands back the result of its callable and lets its exception out. That throw must also
  // free the runner, or the Start below would be refused.
  EXPECT_EQ(runner.Idle([] { return 7; }), 7);
  EXPECT_THROW(runner.Idle([]() -> int { throw common::Error("inner"); }), common::Error);
  std::atomic<bool> release{false};
  Job job = runner.Start("index", nullptr, [&](const Context&, Job&, auto&) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  try {
    runner.Start("import", nlohmann::json::array(), [](const Context&, Job&, auto&) {});
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "another library job is running");
  }
  try {
    runner.Idle([] {});
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "finish or cancel the current job first");
  }
  EXPECT_EQ(store->Jobs(Context(), 20, "").size(), 1u);  // the refused job left no row
  // The job must be let go before Close, and only then do the last two checks show that a closed
  // runner refuses work even when nothing is running.
  release = true;
  finished(runner, *store, job.ID);
  runner.Close();
  EXPECT_THROW(runner.Start("index", nullptr, [](const Context&, Job&, auto&) {}), common::Error);
  EXPECT_THROW(runner.Idle([] {}), common::Error);
}

int updates = 0;
// SQLite calls this for each changed row on the connection it is set on. Filtering on updates to
// jobs leaves out the insert that creates the row.
void countUpdates(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_UPDATE && std::string(table) == "jobs") ++updates;
}

TEST_F(RunnerTest, ProgressWritesAreThrottled) {
  store->withDB([](SQLite::Database& db) { sqlite3_update_hook(db.getHandle(), countUpdates, nullptr); });
  updates = 0;
  auto begin = std::chrono::steady_clock::now();
  Job job = runner.Start("index", nullptr, [](const Context&, Job& j, const std::function<void()>& progress) {
    for (int i = 0; i < 1000; ++i) {
      j.Processed = i + 1;
      // Called about a thousand times over at least one second, far more often than rows may be
      // written.
      progress();
      std::this_thread::sleep_for(1ms);
    }
  });
  Job row = finished(runner, *store, job.ID);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(row.Processed, 1000);
  // The division rounds down and the 1 stands for the immediate first write. If the run lasts 10.5
  // intervals, 10 + 1 = 11 progress writes are allowed, and 12 updates with the final one. Using
  // measured time keeps the bound right on a slow machine.
  int allowed = static_cast<int>(elapsed / Runner::kProgressInterval) + 1;
  EXPECT_GE(updates, 2);            // the first progress call and the final write
  EXPECT_LE(updates, allowed + 1);  // plus the final write
  store->withDB([](SQLite::Database& db) { sqlite3_update_hook(db.getHandle(), nullptr, nullptr); });
}

TEST(RunnerProcessTest, JobOfAKilledProcessBecomesInterrupted) {
  TempDir tmp;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forks before the parent opens the store, as an SQLite connection must not be carried into a
  // child process.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto store = Store::Open(Context(), tmp.path());
    Runner runner(store);
    runner.Start("index", nullptr, [&](const Context&, Job& j, const std::function<void()>& progress) {
      j.Detail = "Indexing";
      progress();
      // The byte goes out after progress has returned, so the job has already reported when the
      // parent kills the child.
      char c = 'x';
      (void)!::write(ready[1], &c, 1);
      for (;;) std::this_thread::sleep_for(1s);
    });
    // The child must never leave this branch: it would run the parent's half of the test and its
    // TempDir would delete the shared directory.
    for (;;) std::this_thread::sleep_for(1s);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // The child has been killed and waited for by now, so it holds no locks. Reopening turns the row
  // it left running into an ended one and replaces its "Indexing" detail.
  auto store = Store::Open(Context(), tmp.path());
  Runner runner(store);
  EXPECT_FALSE(runner.Busy());
  auto jobs = store->Jobs(Context(), 20, "");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].State, "interrupted");
  EXPECT_EQ(jobs[0].Detail, "Ondalux closed before completion");
  EXPECT_TRUE(jobs[0].Ended.has_value());
}

}  // namespace
}  // namespace ondalux::library
