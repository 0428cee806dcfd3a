/*
 * Exercises the library object directly: saving the notices file, backing up the catalog, listing
 * and cancelling jobs, launch arguments and the start and stop of the service. The tests use a
 * fresh data directory and scripted dialogs, and check files on disk as well as return values.
 * Some call methods on the library and others go through its table of named operations, where a
 * cancelled backup shows up as null. Tests that need the catalog or the job runner call
 * ServiceStartup first; the fixture shuts the library down at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_util.h"
#include "app/library.h"
#include "catalog/store.h"
#include "common/data_dir.h"
#include "common/files.h"
#include "fixture.h"

namespace ondalux::app {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Masks off the file type bits, leaving the permissions to compare with values such as 0600.
unsigned mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

using ondalux::testing::errorOf;

TEST(SaveNotices, WithoutNoticesBesideTheProgramFailsBeforeAnyDialog) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  // Gives a dialog a usable path in case one is asked, so the last check, that out.txt does not
  // exist, means something.
  f.dialogs.answers.push_back({f.files / "out.txt"});
  // The test program has no notices file beside it.
  EXPECT_EQ(errorOf([&] { f.lib.SaveNotices(common::Context()); }), kNoNotices);
  EXPECT_TRUE(f.dialogs.asked.empty());

  // A folder, a named pipe (without waiting for a writer) or a too-large file under that name
  // is refused the same way.
  ::mkdir((f.files / kNoticesFile).c_str(), 0700);
  EXPECT_EQ(errorOf([&] { f.lib.SaveNoticesFrom(common::Context(), f.files.path()); }), kNoNotices);
  testing::TempDir piped;
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here; a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((piped / kNoticesFile).c_str(), 0600), 0);
  EXPECT_EQ(errorOf([&] { f.lib.SaveNoticesFrom(common::Context(), piped.path()); }), kNoNotices);
  testing::TempDir big;
  {
    std::ofstream out(big / kNoticesFile, std::ios::binary);
    // Seeking to the limit and writing one byte makes the file exactly one byte too large, without
    // writing the bytes before it.
    out.seekp(static_cast<std::streamoff>(kNoticesLimit));
    out.put('x');
  }
  EXPECT_EQ(errorOf([&] { f.lib.SaveNoticesFrom(common::Context(), big.path()); }), kNoNotices);
  EXPECT_TRUE(f.dialogs.asked.empty());
  EXPECT_FALSE(std::filesystem::exists(f.files / "out.txt"));
}

TEST(SaveNotices, WritesANewOwnerOnlyCopyAndNeverReplacesAFile) {
  testing::LibraryFixture f;
  testing::TempDir program;
  writeFile(program / kNoticesFile, "licence texts\n");
  const std::string existing = f.files / "existing.txt";
  writeFile(existing, "keep me");

  // One answer for each of the three calls below, in order: a new file, an existing file and a
  // cancelled dialog.
  f.dialogs.answers = {{f.files / "notices.txt"}, {existing}, {}};
  f.lib.SaveNoticesFrom(common::Context(), program.path());
  EXPECT_EQ(slurp(f.files / "notices.txt"), "licence texts\n");
  EXPECT_EQ(mode(f.files / "notices.txt"), 0600u);

  // The refusal carries the system's own text for a path that is already taken.
  EXPECT_NE(errorOf([&] { f.lib.SaveNoticesFrom(common::Context(), program.path()); }).find("File exists"),
            std::string::npos);
  EXPECT_EQ(slurp(existing), "keep me");

  // A cancelled dialog is not an error.
  EXPECT_EQ(errorOf([&] { f.lib.SaveNoticesFrom(common::Context(), program.path()); }), "");

  // The notices are present this time, so each call got as far as its dialog, including the one
  // that then failed.
  ASSERT_EQ(f.dialogs.asked.size(), 3u);
  EXPECT_EQ(f.dialogs.asked[0].Kind, DialogKind::Save);
  EXPECT_EQ(f.dialogs.asked[0].DefaultName, "Ondalux-THIRD_PARTY_NOTICES.txt");
  EXPECT_TRUE(f.dialogs.asked[0].CanCreateFolders);
}

TEST(Backup, WritesAReadableCatalogToTheChosenNewFile) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  // A marker value to look for in the copy, proving that the backup holds the catalog's data and
  // is not merely a valid empty file.
  f.lib.store().Set(common::Context(), "probe", "kept");
  const std::string target = f.files / "backup.sqlite3";
  f.dialogs.answers.push_back({target});
  // The page names the file it wrote.
  EXPECT_EQ(f.lib.operations().call(common::Context(), "Backup", nlohmann::json::array()), target);

  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].Kind, DialogKind::Save);
  EXPECT_EQ(f.dialogs.asked[0].Title, "Back up your catalog");
  EXPECT_EQ(f.dialogs.asked[0].DefaultName, "ondalux-library.sqlite3");
  EXPECT_TRUE(f.dialogs.asked[0].CanCreateFolders);

  auto copy = catalog::Store::connectFile(target, true);
  // Reading through a store opened on the backup shows that the file works as a catalog by itself.
  EXPECT_EQ(copy->Get(common::Context(), "probe"), "kept");
  copy->Close();
  EXPECT_EQ(mode(target), 0600u);
}

TEST(Backup, CancelledDialogDoesNothingAndAnExistingFileStaysUntouched) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  const std::string existing = f.files / "taken.sqlite3";
  writeFile(existing, "not a catalog");
  // The first call meets the cancelled dialog and the second the file that already exists.
  f.dialogs.answers = {{}, {existing}};
  EXPECT_EQ(f.lib.operations().call(common::Context(), "Backup", nlohmann::json::array()), nlohmann::json());
  EXPECT_NE(errorOf([&] { f.lib.Backup(common::Context()); }), "");
  EXPECT_EQ(slurp(existing), "not a catalog");
  // The taken file is the only entry left, so the refused backup did not leave a partial or
  // temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.files.path()), {}), 1);
}

// Checks the job list with no jobs, with one running and after cancellation.
TEST(Jobs, ListsNewestFirstAndCancelStopsTheRunningJob) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  auto call = [&](const char* name) {
    return f.lib.operations().call(common::Context(), name, nlohmann::json::array());
  };
  EXPECT_EQ(call("Jobs"), nlohmann::json::array());
  EXPECT_EQ(call("Cancel"), nullptr);  // nothing runs: nothing happens

  // An empty job that ends at once. The wait after it matters because the runner refuses a start
  // while another job is running.
  f.lib.jobRunner().Start("index", nullptr, [](const common::Context&, catalog::Job&, const std::function<void()>&) {});
  while (f.lib.jobRunner().Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // Set on the job's thread and polled here, hence atomic. It ensures that the job body has been
  // entered before the list is read.
  std::atomic<bool> started{false};
  auto second = f.lib.jobRunner().Start("import", nlohmann::json::array(),
                                        [&](const common::Context& ctx, catalog::Job&, const std::function<void()>&) {
                                          started = true;
                                          // The job ends only when its context is cancelled, so it
                                          // is certain to be still running when the list is read.
                                          while (!ctx.cancelled())
                                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                        });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto running = call("Jobs");
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0]["id"], second.ID);
  EXPECT_EQ(running[0]["state"], "running");
  // A job gains an end time only once it is over; the same key is expected after the cancellation
  // below.
  EXPECT_FALSE(running[0].contains("ended"));
  EXPECT_FALSE(running[0].contains("target"));
  EXPECT_EQ(running[1]["state"], "completed");

  call("Cancel");
  while (f.lib.jobRunner().Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Cancel only asks the job to stop, so the list is read after the runner has become idle.
  auto after = call("Jobs");
  EXPECT_EQ(after[0]["state"], "cancelled");
  EXPECT_EQ(after[0]["detail"], catalog::kCancelledDetail);
  EXPECT_TRUE(after[0].contains("ended"));
}

TEST(Jobs, ListsAtMostTheTwentyNewest) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  // Two more than the list shows, so 22 jobs leave the two oldest out. Each is waited for before
  // the next is started.
  for (int i = 0; i < 22; ++i) {
    f.lib.jobRunner().Start("index", nullptr,
                            [](const common::Context&, catalog::Job&, const std::function<void()>&) {});
    while (f.lib.jobRunner().Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(f.lib.Jobs(common::Context()).size(), 20u);
}

// The flag and the malformed id are passed over, the first well-formed id is kept, and the one
// after it is dropped rather than queued. Reading the id clears it, so the second call gives empty
// text.
TEST(LaunchPhoto, TheFirstValidAddressIsHandedOutOnce) {
  testing::LibraryFixture f;
  const std::string first = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string second = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  f.lib.TakeLaunchArguments(
      {"--desktop-search-service", "ondalux://asset/BAD", "ondalux://asset/" + first, "ondalux://asset/" + second});
  auto call = [&] { return f.lib.operations().call(common::Context(), "LaunchPhoto", nlohmann::json::array()); };
  EXPECT_EQ(call(), first);
  EXPECT_EQ(call(), "");
  // A hand-over without a photo address leaves nothing pending and changes nothing.
  f.lib.TakeLaunchArguments({"ondalux://elsewhere/" + second});
  EXPECT_EQ(call(), "");
}

TEST(ServiceLifecycle, OneWriterPerDataDirectoryAndTheLockIsReleasedAtShutdown) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  testing::ScriptedDialogs dialogs;
  testing::RecordedEvents events;
  // Shares the data directory of the fixture's library but has its own dialogs and events, so the
  // directory is the only thing they compete for.
  Library second(dialogs, events, f.data.path(), common::Environment::current());
  EXPECT_THROW(second.ServiceStartup(), common::Error);
  // A refused start leaves the object unstarted yet usable: the same object starts below once the
  // first has let go.
  EXPECT_FALSE(second.started());
  // The fixture's destructor calls this again, so a repeated shutdown has to be harmless.
  f.lib.ServiceShutdown();
  EXPECT_NO_THROW(second.ServiceStartup());
  second.ServiceShutdown();
}

}  // namespace
}  // namespace ondalux::app
