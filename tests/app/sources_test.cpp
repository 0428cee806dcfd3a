/*
 * Drives the photo library end to end on temporary folders: importing, rescanning, resuming,
 * relinking, locating and revealing photos. A test writes files under pics, queues the paths a
 * scripted dialog is to answer with or calls importPaths directly, waits for the job and reads the
 * outcome back through Browse, Sources, Jobs or the store. The library has to be started before
 * the first operation, an answer queued before the call that opens its dialog, and a job waited
 * for before its results are read. Tests that need a job to stand still add an import step that
 * blocks, and remove it again before the next job.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/media_endpoint.h"
#include "app/services.h"
#include "common/util.h"
#include "fakes.h"
#include "service_fixture.h"
#include "library/exact_json.h"
#include "media/media.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ondalux::testing::writeJpeg;

// GoogleTest builds a new object for each test, so the catalog, the queued dialog answers and the
// recorded events start afresh. The inherited call, callError and wait reach the library through
// the fixture() override.
class SourcesTest : public ::testing::Test, public ondalux::testing::ServiceCalls {
protected:
  void SetUp() override {
    f.lib.ServiceStartup();
    // Tests compare stored source paths with pics as plain text, so a temporary directory that is
    // reached through a symbolic link has to be resolved first.
    pics = fs::canonical(f.files.path()).string();
  }

  ondalux::testing::LibraryFixture& fixture() override { return f; }
  // Browse takes its filter as the single element of the argument array; the default empty object
  // filters nothing out.
  Json page(Json filter = Json::object()) { return call("Browse", Json::array({filter})); }

  ondalux::testing::LibraryFixture f;
  // Absolute and without a trailing slash, which is why the tests append "/name" to it.
  std::string pics;
};

TEST_F(SourcesTest, ChooseFolderImportsAndBrowseListsThePhotos) {
  fs::create_directories(pics + "/sub");
  writeJpeg(pics + "/a.jpg", 1);
  writeJpeg(pics + "/sub/b.jpg", 2);
  // One entry answers one dialog and holds every path picked in it. It has to be queued before the
  // call, because a dialog that finds no answer counts as cancelled.
  f.dialogs.answers.push_back({pics});
  Job job = wait(call("ChooseFolder"));
  EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(job.Kind, "import");
  // ASSERT rather than EXPECT, since the lines below index the first request.
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].Kind, DialogKind::Folder);
  EXPECT_EQ(f.dialogs.asked[0].Title, "Choose a photo folder");
  EXPECT_TRUE(f.dialogs.asked[0].CanCreateFolders);
  // Computed with the same function and the library's own home folder, so the check holds whatever
  // the machine's picture folder is.
  EXPECT_EQ(f.dialogs.asked[0].DefaultDirectory, picturesFolder(common::systemProcesses(), f.lib.environment.Home));

  // Sorting by name puts a.jpg at index 0, which the checks of name, id and thumbnail below depend
  // on.
  Json p = page(Json{{"sort", "name"}});
  EXPECT_EQ(p["total"], 2);
  ASSERT_EQ(p["photos"].size(), 2u);
  EXPECT_EQ(p["photos"][0]["name"], "a.jpg");
  EXPECT_EQ(p["photos"][0]["present"], true);
  Json sources = call("Sources");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["path"], pics);
  EXPECT_EQ(sources[0]["available"], true);

  std::string id = p["photos"][0]["id"];
  std::string thumb = thumbBytes(f.lib, id);
  // A JPEG stream begins with the bytes FF D8, so this tells an image from an empty or textual
  // answer without comparing pixels.
  EXPECT_EQ(thumb.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(call("CheckOriginal", Json::array({id})), "ondalux://asset/" + id);

  // The preview is made from the verified original; a changed original falls back to the thumbnail.
  std::string preview = previewBytes(f.lib, id);
  EXPECT_EQ(preview.substr(0, 2), "\xff\xd8");
  // The new seed and size change the file's bytes while the catalog still describes the imported
  // ones. No rescan runs in between, so the mismatch has to be noticed when the preview is
  // requested.
  writeJpeg(pics + "/a.jpg", 7, 30, 30);
  EXPECT_EQ(previewBytes(f.lib, id), thumb);
  // An id that no photo has gives empty bytes, not an exception.
  EXPECT_EQ(previewBytes(f.lib, common::newID()), "");
}

TEST_F(SourcesTest, CancelledDialogsStartNothing) {
  // No answer is queued, so both dialogs come back cancelled, and the operation returns null
  // instead of a job.
  for (const char* op : {"ChooseFolder", "ChooseFiles"}) EXPECT_TRUE(call(op).is_null()) << op;
  ASSERT_EQ(f.dialogs.asked.size(), 2u);
  const DialogRequest& files = f.dialogs.asked[1];
  EXPECT_EQ(files.Kind, DialogKind::OpenMultiple);
  EXPECT_EQ(files.Title, "Choose photos");
  ASSERT_EQ(files.Filters.size(), 1u);
  EXPECT_EQ(files.Filters[0].Name, "Images");
  EXPECT_EQ(files.Filters[0].Patterns, (std::vector<std::string>{"*.jpg", "*.jpeg", "*.png", "*.gif", "*.webp", "*.bmp",
                                                                 "*.tif", "*.tiff", "*.heic", "*.heif"}));
  EXPECT_TRUE(call("Jobs").empty());
}

TEST_F(SourcesTest, ImportPathsLimitsAndRefusals) {
  // The same path 5,001 times, and no file exists there. The error is nevertheless the one about
  // the limit, so the paths are counted before they are checked or duplicates dropped.
  std::vector<std::string> many(5001, pics + "/x.jpg");
  EXPECT_EQ(callError("ChooseFiles"), "(no error)");  // nothing answered: cancelled
  try {
    importPaths(f.lib, many);
    // Reached only if nothing was thrown. ADD_FAILURE records the failure without leaving the
    // test, so the later cases still run.
    ADD_FAILURE() << "5,001 paths accepted";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "select a folder to import more than 5,000 files");
  }
  std::ofstream(pics + "/notes.txt") << "x";
  try {
    // One path exists but is no supported image, the other has a supported extension but does not
    // exist. Both are passed over, which leaves nothing to import.
    importPaths(f.lib, {pics + "/notes.txt", pics + "/missing.jpg"});
    ADD_FAILURE() << "nothing importable accepted";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "no folders or supported photos were selected");
  }

  // Exactly 5,000 files are taken, each as its own single-file source.
  std::string bytes = ondalux::testing::jpegBytes(8, 8, 3);
  std::vector<std::string> files;
  fs::create_directories(pics + "/many");
  for (int i = 0; i < 5000; ++i) {
    files.push_back(pics + "/many/" + std::to_string(i) + ".jpg");
    ondalux::testing::writeBytes(files.back(), bytes);
  }
  // importPaths returns a Job, whereas wait takes the JSON form that operations return, hence the
  // conversion.
  Job job = wait(Json(importPaths(f.lib, files)));
  EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(job.Processed, 5000);
  EXPECT_EQ(page()["total"], 5000);
}

TEST_F(SourcesTest, SameFolderTwiceThroughALinkKeepsOneSource) {
  writeJpeg(pics + "/a.jpg");
  // The link stands beside pics, not inside it, so the walk through pics cannot meet it. For the
  // same reason it is removed by hand at the end.
  fs::create_directory_symlink(pics, pics + "-alias");
  wait(Json(importPaths(f.lib, {pics})));
  std::string first = call("Sources")[0]["id"];
  wait(Json(importPaths(f.lib, {pics + "-alias"})));
  Json sources = call("Sources");
  ASSERT_EQ(sources.size(), 1u);
  // The second import reuses the existing source, id included, instead of replacing it with a new
  // one.
  EXPECT_EQ(sources[0]["id"], first);
  EXPECT_EQ(page()["total"], 1);
  fs::remove(pics + "-alias");
}

TEST_F(SourcesTest, DropOnQuickAddImportsOrReportsTheError) {
  writeJpeg(pics + "/a.jpg");
  // Only the quick-add target accepts files; a drop elsewhere starts no job even though the path
  // is importable.
  f.lib.Drop("somewhere-else", {pics + "/a.jpg"});
  EXPECT_TRUE(call("Jobs").empty());

  // Nothing here can be imported, and Drop reports that as an event instead of throwing. The event
  // carries the same message that importPaths throws.
  f.lib.Drop("ondalux-quick-add", {pics + "/nothing.txt"});
  ASSERT_EQ(f.events.events.size(), 1u);
  EXPECT_EQ(f.events.events[0].first, "import-error");
  EXPECT_EQ(f.events.events[0].second, "no folders or supported photos were selected");

  // The test finds the job of a successful drop through Jobs. The event count staying at 1 shows
  // that success sends no event.
  f.lib.Drop("ondalux-quick-add", {pics + "/a.jpg"});
  Json jobs = call("Jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(wait(jobs[0]).State, catalog::job_state::Completed);
  EXPECT_EQ(page()["total"], 1);
  EXPECT_EQ(f.events.events.size(), 1u);
}

// A dropped path named with bytes that are not UTF-8 reaches the import with its exact bytes.
TEST_F(SourcesTest, DropOfAPathNamedWithBytesIsImported) {
  // Neither byte can occur in valid UTF-8. The dot after \xfe also ends the hex escape, which
  // would otherwise go on to take in any hex digits that follow.
  std::string odd = pics + "/\xff\xfe.jpg";
  writeJpeg(odd, 1);
  writeJpeg(pics + "/plain.jpg", 2);
  f.lib.Drop("ondalux-quick-add", {odd, pics + "/plain.jpg"});
  EXPECT_TRUE(f.events.events.empty());
  Json jobs = call("Jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(wait(jobs[0]).State, catalog::job_state::Completed);
  Json photos = page()["photos"];
  ASSERT_EQ(photos.size(), 2u);
  std::set<std::string> names;
  for (const Json& p : photos) names.insert(p["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"\xff\xfe.jpg", "plain.jpg"}));
}

TEST_F(SourcesTest, RescanForgetAndClear) {
  // An empty id stands for every source, and with none registered the rescan is refused before a
  // job starts.
  EXPECT_EQ(callError("Rescan", Json::array({""})), "add a source first");
  fs::create_directories(pics + "/one");
  fs::create_directories(pics + "/two");
  writeJpeg(pics + "/one/a.jpg", 1);
  writeJpeg(pics + "/two/b.jpg", 2);
  wait(Json(importPaths(f.lib, {pics + "/one", pics + "/two"})));
  EXPECT_EQ(callError("Rescan", Json::array({common::newID()})), "source was removed");

  // A deleted file does not fail the rescan or remove its photo: the job completes and the entry
  // stays, marked as not present.
  fs::remove(pics + "/one/a.jpg");
  Job rescan = wait(call("Rescan", Json::array({""})));
  EXPECT_EQ(rescan.State, catalog::job_state::Completed) << rescan.Detail;
  EXPECT_EQ(page(Json{{"sort", "name"}})["photos"][0]["present"], false);

  // Changes that must not race a job are refused while one runs.
  std::atomic<bool> release = false;
  // The outer function is called for a job and returns the step that then receives its photos.
  // This step holds the job until release is set; the check for cancellation lets the worker leave
  // in the other case too. release is captured by reference, so the job has to end before the test
  // does.
  f.lib.hooks().ImportSteps.push_back([&](const common::Context&, Job&, const std::function<void()>&) {
    return [&](const common::Context& ctx, const catalog::Photo&) {
      while (!release && !ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
  });
  Json running = call("Rescan", Json::array({""}));
  // Each of the two sources holds one photo, so the counts after forgetting are 1 and 1 whichever
  // source is listed first.
  std::string one = call("Sources")[0]["id"];
  EXPECT_EQ(callError("ForgetSource", Json::array({one})), "finish or cancel the current job first");
  EXPECT_EQ(callError("ClearLibrary"), "finish or cancel the current job first");
  EXPECT_EQ(callError("Rescan", Json::array({""})), "another library job is running");
  // Has to come before the wait, which would otherwise never return because the step still holds
  // the job.
  release = true;
  wait(running);
  f.lib.hooks().ImportSteps.clear();

  call("ForgetSource", Json::array({one}));
  EXPECT_EQ(call("Sources").size(), 1u);
  EXPECT_EQ(page()["total"], 1);
  // Clearing drops the job history along with sources and photos, as the three checks below show.
  call("ClearLibrary");
  EXPECT_TRUE(call("Sources").empty());
  EXPECT_EQ(page()["total"], 0);
  EXPECT_TRUE(call("Jobs").empty());
}

// Cancels an import part way, resumes it by its job id, and then goes through the refusals: a
// completed job, an unknown id, and a job of a kind that Resume does not restart.
TEST_F(SourcesTest, ResumeRescansTheSameSourcesOnlyWhenUnfinished) {
  fs::create_directories(pics + "/s");
  for (int i = 0; i < 6; ++i) writeJpeg(pics + "/s/" + std::to_string(i) + ".jpg", i);
  std::atomic<int> seen = 0;
  f.lib.hooks().ImportSteps.push_back([&](const common::Context&, Job&, const std::function<void()>&) {
    return [&](const common::Context& ctx, const catalog::Photo&) {
      // Tells the test that a photo has reached the step. Cancelling earlier could hit a job that
      // had not yet started on its photos.
      ++seen;
      // Holds the import until it is cancelled.
      while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
  });
  Json started = Json(importPaths(f.lib, {pics + "/s"}));
  while (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  call("Cancel");
  Job cancelled = wait(started);
  ASSERT_EQ(cancelled.State, catalog::job_state::Cancelled);
  // An upper bound and not an exact number, since how many photos are stored when the cancellation
  // arrives is not determined.
  EXPECT_LT(page()["total"].get<int>(), 6);
  // Without this the resumed import would run the blocking step again and wait for a cancellation
  // that never comes.
  f.lib.hooks().ImportSteps.clear();

  Job resumed = wait(call("Resume", Json::array({cancelled.ID})));
  EXPECT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  // All six photos with still one source: resuming completes the earlier import and does not add
  // the folder a second time.
  EXPECT_EQ(page()["total"], 6);
  EXPECT_EQ(call("Sources").size(), 1u);
  EXPECT_EQ(callError("Resume", Json::array({resumed.ID})), "job is not resumable");
  EXPECT_EQ(callError("Resume", Json::array({common::newID()})), "unknown job");

  // The work throws, so this job did not complete and is not refused as "not resumable". It is
  // refused for its kind instead, with advice to start again.
  Job other = wait(Json(f.lib.jobRunner().Start(
      "export", "x", [](const common::Context&, Job&, const auto&) { throw common::Error("stopped"); })));
  EXPECT_EQ(callError("Resume", Json::array({other.ID})), "start this operation again from its screen");
}

TEST_F(SourcesTest, RelinkAFolderThroughItsDialog) {
  fs::create_directories(pics + "/old");
  writeJpeg(pics + "/old/a.jpg", 4);
  wait(Json(importPaths(f.lib, {pics + "/old"})));
  std::string source = call("Sources")[0]["id"];
  // An unknown source gives null before a dialog opens. That is why only one request has been
  // recorded after these two calls, the one for the real source.
  EXPECT_TRUE(call("Relink", Json::array({common::newID()})).is_null());
  EXPECT_TRUE(call("Relink", Json::array({source})).is_null());  // dialog cancelled
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].Title, "Locate the photo folder");
  EXPECT_EQ(f.dialogs.asked[0].Kind, DialogKind::Folder);

  // Moving the folder changes its path but not its contents, which is the situation relinking is
  // for.
  fs::rename(pics + "/old", pics + "/new");
  f.dialogs.answers.push_back({pics + "/new"});
  Job job = wait(call("Relink", Json::array({source})));
  EXPECT_EQ(job.Kind, "relink");
  EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(job.Detail, "Source relinked");
  // The target is stored as JSON text, so a source id abc appears with its quotes, as "abc".
  EXPECT_EQ(job.Target, Json(source).dump());
  EXPECT_EQ(call("Sources")[0]["path"], pics + "/new");
}

// File names are bytes: sources and photos named with bytes that are not UTF-8 are handled by
// id like any other, and one such single file does not stop a rescan of the whole library.
TEST_F(SourcesTest, SourcesNamedWithBytesThatAreNotUTF8) {
  const std::string odd = "\xff\xfe";
  fs::create_directories(pics + "/" + odd);
  fs::create_directories(pics + "/plain");
  writeJpeg(pics + "/" + odd + "/" + odd + ".jpg", 1);
  writeJpeg(pics + "/plain/a.jpg", 2);
  writeJpeg(pics + "/" + odd + ".jpg", 3);
  // Three sources with one photo each: a plain folder, a folder with an odd name holding an
  // equally odd file, and an odd file picked on its own.
  Job added = wait(Json(importPaths(f.lib, {pics + "/plain", pics + "/" + odd, pics + "/" + odd + ".jpg"})));
  EXPECT_EQ(added.State, catalog::job_state::Completed) << added.Detail;
  EXPECT_EQ(added.Processed, 3);

  std::string file;
  std::set<std::string> paths;
  for (const auto& s : call("Sources")) {
    paths.insert(s["path"].get<std::string>());
    // Only the file picked by itself is marked individual, so the loop ends with that source's id,
    // whatever the order of the list.
    if (s["individual"] == true) file = s["id"];
  }
  EXPECT_EQ(paths, (std::set<std::string>{pics + "/plain", pics + "/" + odd, pics + "/" + odd + ".jpg"}));
  Job all = wait(call("Rescan", Json::array({""})));
  EXPECT_EQ(all.State, catalog::job_state::Completed) << all.Detail;
  EXPECT_EQ(all.Processed, 3);

  // The new name again contains the odd bytes, so the relinked path has to pass through the
  // dialog, the job and the catalog unchanged as well.
  std::string moved = pics + "/moved" + odd + ".jpg";
  fs::rename(pics + "/" + odd + ".jpg", moved);
  f.dialogs.answers.push_back({moved});
  Job relinked = wait(call("Relink", Json::array({file})));
  EXPECT_EQ(relinked.State, catalog::job_state::Completed) << relinked.Detail;
  Job one = wait(call("Rescan", Json::array({file})));
  EXPECT_EQ(one.State, catalog::job_state::Completed) << one.Detail;
  EXPECT_EQ(one.Processed, 1);
  // A multiset, because a photo listed twice after the relink would disappear in a set.
  std::multiset<std::string> names;
  // Kept in a variable on purpose: indexing the result of page() inside the range-for would give a
  // reference into a temporary that is destroyed before the loop body runs.
  Json photos = page()["photos"];
  for (const auto& p : photos) {
    names.insert(p["name"].get<std::string>());
    EXPECT_EQ(p["present"], true);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"a.jpg", odd + ".jpg", "moved" + odd + ".jpg"}));
}

// The process dies during the import of such a folder; the next start resumes it from the stored
// target, at the same folder.
TEST_F(SourcesTest, ResumeOfAnInterruptedImportOfAFolderNamedWithBytes) {
  std::string folder = pics + "/\xff\xfe";
  fs::create_directories(folder);
  for (int i = 0; i < 4; ++i) writeJpeg(folder + "/" + std::to_string(i) + ".jpg", i);
  f.lib.ServiceShutdown();  // the catalog belongs to the child until it is killed
  // The child reports through this pipe: 'x' once the import has reached a photo, 'e' if it could
  // not get that far.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ondalux::testing::ScriptedDialogs dialogs;
    ondalux::testing::RecordedEvents events;
    // fork copies only the calling thread, so the child builds its own Library, with its own
    // workers, on the same data directory.
    Library lib(dialogs, events, f.data.path(), common::Environment::current());
    char c = 'x';
    try {
      lib.ServiceStartup();
      lib.hooks().ImportSteps.push_back([&](const common::Context&, Job&, const std::function<void()>&) {
        // Runs inside the import. The byte tells the parent that the job is under way, and the
        // endless pause keeps it unfinished until the kill.
        return [&](const common::Context&, const catalog::Photo&) {
          (void)!::write(ready[1], &c, 1);
          for (;;) ::pause();
        };
      });
      importPaths(lib, {folder});
    } catch (...) {
      // The parent still has the write end open, so the child's exit alone would not end its read;
      // this byte does. _exit then leaves without running the exit handlers inherited from the
      // test program.
      c = 'e';
      (void)!::write(ready[1], &c, 1);
      ::_exit(1);
    }
    // Keeps the child from running on into the parent's half of the test.
    for (;;) ::pause();
  }
  char c = 0;
  // Blocks until the child has reported. Killing it earlier could leave no job in the catalog to
  // resume.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the child is killed and reaped and the pipe closed, so a failure here
  // leaves neither behind.
  ASSERT_EQ(c, 'x') << "the import did not start";

  // Opens the catalog that the killed process left. The job it never finished is now listed as
  // interrupted, which makes it resumable.
  f.lib.ServiceStartup();
  Json jobs = call("Jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "interrupted");
  Job resumed = wait(call("Resume", Json::array({jobs[0]["id"]})));
  EXPECT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  EXPECT_EQ(resumed.Processed, 4);
  Json sources = call("Sources");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["path"], folder);
  EXPECT_EQ(page()["total"], 4);
}

TEST_F(SourcesTest, LocateOriginalChecksTheDigest) {
  writeJpeg(pics + "/a.jpg", 1);
  wait(Json(importPaths(f.lib, {pics + "/a.jpg"})));
  std::string id = page()["photos"][0]["id"];
  writeJpeg(pics + "/other.jpg", 2);
  // Same bytes under another name, so this file matches the recorded checksum where other.jpg does
  // not.
  fs::copy_file(pics + "/a.jpg", pics + "/copy.jpg");
  std::ofstream(pics + "/notes.txt") << "x";

  struct Case {
    std::string answer, want;
  };
  // Three ways to answer wrongly: an image with other content, a file that is no image, and a
  // folder. The last two are refused before any checksum matters and share one message.
  for (const Case& c :
       {Case{pics + "/other.jpg", "the file does not match the original checksum"},
        Case{pics + "/notes.txt", "select the original image"}, Case{pics, "select the original image"}}) {
    f.dialogs.answers.push_back({c.answer});
    EXPECT_EQ(callError("LocateOriginal", Json::array({id})), c.want) << c.answer;
  }
  EXPECT_EQ(f.dialogs.asked.back().Title, "Choose the original photo or its exported copy");
  EXPECT_EQ(f.dialogs.asked.back().Kind, DialogKind::Open);

  // With the original gone, only the located copy can make the photo present again.
  fs::remove(pics + "/a.jpg");
  f.dialogs.answers.push_back({pics + "/copy.jpg"});
  call("LocateOriginal", Json::array({id}));
  catalog::Photo p = f.lib.store().GetPhoto(common::Context(), id);
  EXPECT_EQ(p.Path, pics + "/copy.jpg");
  EXPECT_EQ(p.Status, catalog::photo_status::Ready);
  EXPECT_TRUE(p.Present);
  // The original single-file source stays, and the located copy is registered as a second one.
  EXPECT_EQ(call("Sources").size(), 2u);
}

TEST_F(SourcesTest, RevealOpensTheContainingFolder) {
  writeJpeg(pics + "/a.jpg");
  wait(Json(importPaths(f.lib, {pics + "/a.jpg"})));
  std::string id = page()["photos"][0]["id"];

  // A stand-in xdg-open first on the search path records its argument.
  std::string bin = pics + "/bin";
  fs::create_directories(bin);
  std::string script = bin + "/xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << pics << "/opened\"\n[ \"$1\" != /fail ]\n";
  fs::permissions(script, fs::perms::owner_all);
  // PATH belongs to the whole process. The three results are therefore collected first, PATH is
  // put back, and only then are they checked.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  std::string error = callError("Reveal", Json::array({id}));
  std::string missing = callError("Reveal", Json::array({common::newID()}));
  fs::remove(pics + "/a.jpg");
  std::string gone = callError("Reveal", Json::array({id}));
  ::setenv("PATH", oldPath.c_str(), 1);

  EXPECT_EQ(error, "(no error)");
  std::ifstream opened(pics + "/opened");
  std::string arg((std::istreambuf_iterator<char>(opened)), {});
  EXPECT_EQ(arg, pics);
  EXPECT_EQ(missing, common::NoRows().what());
  EXPECT_EQ(gone, "original is unavailable or is not a regular file");
}

TEST(Reveal, ReportsWhyTheFileManagerDidNotOpen) {
  // Inside ondalux::app the name testing finds ondalux::testing, not GoogleTest's namespace. The
  // scripted runner replaces real processes, so every outcome below can be produced without a
  // desktop.
  testing::ScriptedProcesses programs;
  testing::LibraryFixture f(programs);
  f.lib.ServiceStartup();
  const std::string photo = fs::canonical(f.files.path()).string() + "/a.jpg";
  writeJpeg(photo);
  Job job = importPaths(f.lib, {photo});
  ondalux::testing::finished(f.lib.jobRunner(), f.lib.store(), job.ID);
  Json browsed = f.lib.operations().call(common::Context(), "Browse", Json::array({Json::object()}));
  const Json reveal = Json::array({browsed["photos"][0]["id"]});

  auto exited = [](int status) {
    common::ProcessResult r;
    r.ExitStatus = status;
    return r;
  };
  // Differs from the successful default result only by its signal, so the case fails if Reveal
  // looks at nothing but the exit status.
  common::ProcessResult killed;
  killed.Signal = 15;
  // One plain sentence each; never the helper's exit code.
  struct Case {
    testing::ScriptedProcesses::Outcome outcome;
    std::string message;
  } cases[] = {
      {common::ProcessResult(), ""},
      {exited(3), "no program is set up to open folders on this desktop"},
      {exited(2), "the folder that holds this photo is no longer there"},
      {exited(4), "the file manager could not open the folder"},
      {exited(1), "the file manager could not open the folder"},
      {killed, "the file manager could not open the folder"},
      {std::string("Permission denied"), "no program is set up to open folders on this desktop"},
      {std::string("No such file or directory"), "no program is set up to open folders on this desktop"},
  };
  for (const auto& c : cases) {
    // One outcome is queued for one call; errorOf gives the message, or empty text when nothing
    // was thrown.
    programs.outcomes.push_back(c.outcome);
    EXPECT_EQ(ondalux::testing::errorOf([&] { f.lib.operations().call(common::Context(), "Reveal", reveal); }),
              c.message);
  }
  // As many commands as cases: Reveal runs the helper once per call without a retry, and the
  // import before it ran no program through this runner.
  ASSERT_EQ(programs.commands.size(), std::size(cases));
  EXPECT_EQ(programs.commands[0].Program, "xdg-open");
  EXPECT_EQ(programs.commands[0].Args, std::vector<std::string>{fs::path(photo).parent_path().string()});
  EXPECT_FALSE(programs.commands[0].CaptureOutput);
}

TEST_F(SourcesTest, ExportDestinationsAreNotImported) {
  fs::create_directories(pics + "/export/inner");
  writeJpeg(pics + "/export/a.jpg");
  writeJpeg(pics + "/export/inner/b.jpg");
  // Registers the folder as an export destination directly in the catalog, which spares the test a
  // real export.
  ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    SQLite::Statement st(db, "INSERT INTO exports(path) VALUES(?)");
    st.bind(1, pics + "/export");
    st.exec();
  });
  // The second folder lies below the registered one, so the rule has to cover everything beneath a
  // destination. Both imports complete, with no photos.
  for (const char* folder : {"/export", "/export/inner"}) {
    Job job = wait(Json(importPaths(f.lib, {pics + folder})));
    EXPECT_EQ(job.State, catalog::job_state::Completed) << folder;
  }
  EXPECT_EQ(page()["total"], 0);

  // A file picked directly is refused with a failed job, unlike a folder, whose photos are passed
  // over silently.
  Job single = wait(Json(importPaths(f.lib, {pics + "/export/a.jpg"})));
  EXPECT_EQ(single.State, catalog::job_state::Failed);
  EXPECT_EQ(single.Failed, 1);
  EXPECT_EQ(page()["total"], 0);
  EXPECT_EQ(call("Sources").size(), 2u);  // the two folders; the refused file is not kept

  // A file located as a photo's exported copy is a registered source: rescans keep it.
  writeJpeg(pics + "/orig.jpg");
  wait(Json(importPaths(f.lib, {pics + "/orig.jpg"})));
  std::string id = page()["photos"][0]["id"];
  fs::rename(pics + "/orig.jpg", pics + "/export/orig.jpg");
  f.dialogs.answers.push_back({pics + "/export/orig.jpg"});
  call("LocateOriginal", Json::array({id}));
  Job rescan = wait(call("Rescan", Json::array({""})));
  EXPECT_EQ(rescan.Failed, 1) << rescan.Detail;  // only the file's old location, which is gone
  // A photo is tied to each source that holds it, with the id of the job that last saw it there.
  // One row with this rescan's id means that it was seen through the located copy and not through
  // the old path.
  int64_t seen = ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT count(*) FROM root_photos WHERE photo_id = ? AND seen = ?");
    st.bind(1, id);
    st.bind(2, rescan.ID);
    st.executeStep();
    return st.getColumn(0).getInt64();
  });
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(f.lib.store().GetPhoto(common::Context(), id).Present);
}

TEST_F(SourcesTest, BrowseRefusesAMalformedFilter) {
  // tags has to be a list and the filter an object. Both calls are refused as bad arguments, and
  // the next line shows that the library still answers.
  EXPECT_THROW(call("Browse", Json::array({Json{{"tags", "dog"}}})), BadArguments);
  EXPECT_THROW(call("Browse", Json::array({"text"})), BadArguments);
  EXPECT_EQ(page()["total"], 0);
  // The filter may also be left out altogether.
  EXPECT_TRUE(call("Browse", Json::array())["photos"].is_array());
}

}  // namespace
}  // namespace ondalux::app
