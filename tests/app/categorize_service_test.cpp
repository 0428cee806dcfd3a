/*
 * Runs photo categorization from end to end through the service operations: sources are staged as
 * a pick, a preview fixes the selection, and a job sorts each photo by its distance to the
 * category rules. Photos are plain coloured JPEGs and categories are named after colours, so the
 * expected outcome of each is known. A model pack must be installed and categories created before
 * a preview can succeed. The later tests interrupt runs by cancelling or by killing the process,
 * and check that resuming keeps recorded outcomes and finishes the rest.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "app/services.h"
#include "common/util.h"
#include "service_fixture.h"
#include "library/rules.h"
#include "media/media.h"
#include "vision/vector.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ondalux::testing::writeBytes;

using ondalux::testing::eventually;
using ondalux::testing::kPacks;
using ondalux::testing::solidJpeg;

// Per photo name: the item's outcome and the category name the photo ended with.
using Outcomes = std::map<std::string, std::pair<std::string, std::string>>;

// Reads the outcomes straight from the catalog file. The left joins keep items whose photo has no
// category, shown as an empty name. The category is the one the photo has now, not the one it had
// when the run ended. Results are keyed by file name, so two files of the same name in different
// folders would overwrite each other.
Outcomes outcomesOf(const catalog::Store& store, const std::string& runID) {
  Outcomes out;
  ondalux::testing::withCatalogFile(store, [&](SQLite::Database& db) {
    SQLite::Statement st(db,
                         "SELECT i.name, i.state, coalesce(c.name, '') FROM categorize_items i "
                         "LEFT JOIN photos p ON p.id = i.photo_id LEFT JOIN categories c ON c.id = p.category_id "
                         "WHERE i.job_id = ?");
    st.bind(1, runID);
    while (st.executeStep())
      out[st.getColumn(0).getString()] = {st.getColumn(1).getString(), st.getColumn(2).getString()};
  });
  return out;
}

// A started service with the generated packs, categories named after colours and a folder of
// photos of one colour each.
class Categorizing : public ondalux::testing::ServiceCalls {
public:
  // The runtime library's path is set before start(), the same order the child process in
  // CategorizeKill follows.
  Categorizing() {
    f.lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    start();
    pics = fs::canonical(f.files.path()).string();
  }

  // Start-up may leave a job running. Waiting for it here keeps it from overlapping with the jobs
  // a test starts. CategorizeKill calls this a second time to reopen the library after a shutdown.
  void start() {
    f.lib.ServiceStartup();
    std::string id = f.lib.jobRunner().RunningID();
    if (!id.empty()) ondalux::testing::finished(f.lib.jobRunner(), f.lib.store(), id);
  }

  ondalux::testing::LibraryFixture& fixture() override { return f; }

  void install(const std::string& pack) {
    // A failed ASSERT returns only from install(), not from the calling test, which goes on
    // without the model and then fails at its later steps.
    ASSERT_EQ(installArchive(kPacks + "/" + pack + ".zip").State, catalog::job_state::Completed);
  }

  Json stageFolder(const std::string& folder) {
    // The queued answer stands for the user's choice in the dialog, so it has to be in place
    // before the operation opens it.
    f.dialogs.answers.push_back({folder});
    return call("ChooseCategorizeSources", Json::array({"folder"}));
  }

  // Stages FOLDER, previews and starts it, and waits for the run to end.
  Job runFolder(const std::string& folder, int workers = 2) {
    Json pick = stageFolder(folder);
    // The three lists are picks, registered sources and albums. Only the preview's id goes on to
    // StartCategorize, so the selection itself is not passed again.
    Json preview = call("PreviewCategorize", Json::array({Json::array({pick["id"]}), Json::array(), Json::array()}));
    return wait(call("StartCategorize", Json::array({preview["id"], workers})));
  }

  std::shared_ptr<vision::Encoder> encoder() { return f.lib.model().encoder(); }

  ondalux::testing::LibraryFixture f;
  std::string pics;
};

// The set-up lives in Categorizing, so CategorizeKill can build two independent services within
// one test.
class CategorizeTest : public ::testing::Test, public Categorizing {};

TEST_F(CategorizeTest, ARunSortsNewChangedAndKnownPhotosAndReportsThem) {
  writeBytes(pics + "/red.jpg", solidJpeg(230, 20, 20));
  writeBytes(pics + "/blue.jpg", solidJpeg(20, 20, 230));
  // The subfolder shows that a staged folder is searched in depth: the preview below counts 3
  // photos for one folder.
  fs::create_directory(pics + "/more");
  writeBytes(pics + "/more/crimson.jpg", solidJpeg(200, 30, 30));
  install("clip");
  auto ids = colourCategories({"red"});
  // The cutoff lies between the red and the blue photo's distances to the rule.
  {
    auto enc = encoder();
    // Takes the rule as a run would load it, so the distances measured here apply to the
    // category's own vector.
    vision::Rule rule = library::LoadRules(common::Context(), f.lib.store(), *enc).front();
    auto distance = [&](const std::string& name) {
      auto v =
          enc->Image(common::Context(),
                     media::Decode(solidJpeg(name == "red" ? 230 : 20, 20, name == "red" ? 20 : 230), "x.jpg").Image);
      // Distance expects unit vectors. Without Unit the dot product could leave [-1, 1] and be
      // clamped, which would make different photos look equally far away.
      return vision::Distance(vision::Unit(v), rule.Vector);
    };
    double red = distance("red"), blue = distance("blue");
    // Fatal because the midpoint below separates the two photos only if red is the nearer one.
    ASSERT_LT(red, blue);
    catalog::Category c = f.lib.store().Categories(common::Context()).front();
    // A photo matches when its distance is strictly below the limit. With distances of 0.6 and
    // 1.0, say, the limit becomes 0.8: red falls below it and blue stays above.
    c.CLIP = (red + blue) / 2;
    f.lib.store().SaveCategory(common::Context(), c);
  }

  Json pick = stageFolder(pics);
  EXPECT_EQ(pick["label"], pics);
  EXPECT_EQ(pick["folders"], 1);
  EXPECT_EQ(pick["files"], 0);
  Json preview = call("PreviewCategorize", Json::array({Json::array({pick["id"]}), Json::array(), Json::array()}));
  EXPECT_EQ(preview["total"], 3);
  // No photo has a stored vector yet; after the first run the same field counts three.
  EXPECT_EQ(preview["indexed"], 0);
  EXPECT_EQ(preview["unavailable"], 0);
  EXPECT_EQ(preview["ruleCount"], 1);
  // The names come sorted, without regard to the subfolder crimson.jpg lies in.
  EXPECT_EQ(preview["filenames"], Json::array({"blue.jpg", "crimson.jpg", "red.jpg"}));
  Job first = wait(call("StartCategorize", Json::array({preview["id"], 2})));
  ASSERT_EQ(first.State, catalog::job_state::Completed) << first.Detail;
  EXPECT_EQ(first.Detail, "Categorization finished");
  EXPECT_EQ(first.Processed, 3);
  Outcomes got = outcomesOf(f.lib.store(), first.ID);
  EXPECT_EQ(got["blue.jpg"], (std::pair<std::string, std::string>{"unmatched", ""}));
  EXPECT_EQ(got["red.jpg"], (std::pair<std::string, std::string>{"categorized", "red"}));
  EXPECT_EQ(got["crimson.jpg"], (std::pair<std::string, std::string>{"categorized", "red"}));

  Json report = call("CategorizeReport", Json::array({first.ID}));
  EXPECT_EQ(report["counts"], Json::parse(R"({"pending":0,"categorized":2,"unmatched":1,"manual":0,"failed":0,
                                               "skipped":0})"));
  EXPECT_EQ(report["categories"], Json::array({{{"id", ids["red"]}, {"name", "red"}, {"count", 2}}}));
  EXPECT_EQ(report["canContinue"], true);
  // The key is left out altogether when the run can continue, rather than sent empty.
  EXPECT_FALSE(report.contains("continuationProblem"));
  EXPECT_EQ(report["spec"]["workers"], 2);
  // The report names a source by its last path component, not by its full path.
  EXPECT_EQ(report["spec"]["sources"], Json::array({fs::path(pics).filename().string()}));

  // Second run over the folder, now a source: the blue photo is sorted by hand, one red file
  // keeps its size and time but not its bytes (a stored vector means it is not read at all),
  // and a new file arrives.
  std::string blueID;
  for (auto& p : f.lib.store().Selection(common::Context(), catalog::Filter{}))
    if (p.Name == "blue.jpg") blueID = p.ID;
  // The photo is put by hand into the category the rule would not choose. The second run must
  // report it as manual and leave it there.
  f.lib.store().Assign(common::Context(), blueID, catalog::Assignment{ids["red"], true, std::nullopt, ""}, false);
  struct stat before {};
  // Size and times have to be read before the file is overwritten, as they are put back
  // afterwards.
  ASSERT_EQ(::stat((pics + "/red.jpg").c_str(), &before), 0);
  // The filler has exactly the old length and is not an image, so the photo would fail if the run
  // read it again. Its "categorized" outcome therefore shows that the stored vector was used.
  writeBytes(pics + "/red.jpg", std::string(static_cast<size_t>(before.st_size), 'x'));
  timespec times[2] = {before.st_atim, before.st_mtim};
  // Writing has just updated the modification time; restoring it makes the file look untouched.
  ASSERT_EQ(::utimensat(AT_FDCWD, (pics + "/red.jpg").c_str(), times, 0), 0);
  writeBytes(pics + "/new.jpg", solidJpeg(20, 20, 230));
  std::string source = call("Sources")[0]["id"];
  // The folder is now addressed by its source id instead of a pick, hence the empty first list.
  preview = call("PreviewCategorize", Json::array({Json::array(), Json::array({source}), Json::array()}));
  EXPECT_EQ(preview["total"], 4);
  EXPECT_EQ(preview["indexed"], 3);
  Job second = wait(call("StartCategorize", Json::array({preview["id"], 1})));
  ASSERT_EQ(second.State, catalog::job_state::Completed) << second.Detail;
  got = outcomesOf(f.lib.store(), second.ID);
  // Comparing the whole map also catches extra or missing items, which checks by name would not.
  EXPECT_EQ(got, (Outcomes{{"blue.jpg", {"manual", "red"}},
                           {"crimson.jpg", {"categorized", "red"}},
                           {"new.jpg", {"unmatched", ""}},
                           {"red.jpg", {"categorized", "red"}}}));
  EXPECT_EQ(call("CategorizeRuns").size(), 2u);
}

TEST_F(CategorizeTest, RefusalsCarryTheirMessages) {
  writeBytes(pics + "/a.jpg", solidJpeg(230, 20, 20));
  Json pick = stageFolder(pics);
  Json lists = Json::array({Json::array({pick["id"]}), Json::array(), Json::array()});
  // Has to come before install(): the pick is valid, so the missing model is the only reason for
  // refusal.
  EXPECT_EQ(callError("PreviewCategorize", lists), "load a model before previewing a categorization run");
  install("clip");
  colourCategories({"red"});
  // A well-formed id that belongs to nothing, so the refusals below are about lookup and not about
  // the id's form.
  std::string missing = common::newID();
  // The braced args become JSON arrays. nlohmann makes an object only when every element is itself
  // a pair starting with a string.
  struct Case {
    const char* name;
    const char* op;
    Json args;
    std::string want;
  } cases[] = {
      {"a kind of dialog", "ChooseCategorizeSources", {"album"}, "choose folders or photo files"},
      {"nothing selected",
       "PreviewCategorize",
       {Json::array(), Json::array(), Json::array()},
       "select folders, files or albums to preview"},
      {"an expired pick",
       "PreviewCategorize",
       {Json::array({missing}), Json::array(), Json::array()},
       "that source selection expired; choose it again"},
      {"a forgotten source",
       "PreviewCategorize",
       {Json::array(), Json::array({missing}), Json::array()},
       "a selected source no longer exists"},
      {"a deleted album",
       "PreviewCategorize",
       {Json::array(), Json::array(), Json::array({missing})},
       "a selected album no longer exists"},
      {"three workers", "StartCategorize", {missing, 3}, "choose 1, 2, 4 or 8 preparation workers"},
      {"a stale preview", "StartCategorize", {missing, 4}, "preview the selection again"},
      {"an unknown issue kind", "CategorizeIssues", {missing, "pending", 0}, "unknown issue type"},
      {"an unknown run", "ContinueCategorize", {missing, "resume"}, "that photo (or run) no longer exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "three workers" case also names an unknown preview, so its message shows that the worker
    // count is checked first.
    EXPECT_EQ(callError(c.op, c.args), c.want);
  }
  // Cancelling with a malformed id answers false instead of raising an error.
  EXPECT_EQ(call("CancelCategorize", Json::array({"not an id"})), false);

  // A preview is tied to the selection: staging another pick makes its id stale.
  Json preview = call("PreviewCategorize", lists);
  stageFolder(pics);
  EXPECT_EQ(callError("StartCategorize", Json::array({preview["id"], 1})), "preview the selection again");
  // The first pick is still valid after the second was staged; only the preview had to be renewed.
  preview = call("PreviewCategorize", lists);
  Job run = wait(call("StartCategorize", Json::array({preview["id"], 8})));
  ASSERT_EQ(run.State, catalog::job_state::Completed) << run.Detail;
  EXPECT_EQ(callError("ContinueCategorize", Json::array({run.ID, "redo"})), "unknown categorization action");
  // The run completed, so nothing is pending and there is nothing to resume.
  EXPECT_EQ(callError("ContinueCategorize", Json::array({run.ID, "resume"})), "this run has no unfinished photos");
  // Adding a category changes the set of rules the finished run was made with. From here on that
  // mismatch is reported instead of the lack of unfinished photos.
  colourCategories({"red", "blue"});
  Json report = call("CategorizeReport", Json::array({run.ID}));
  EXPECT_EQ(report["canContinue"], false);
  EXPECT_EQ(report["continuationProblem"], "Category rules changed. Preview a new run to use the updated rules.");
  EXPECT_EQ(callError("ContinueCategorize", Json::array({run.ID, "resume"})),
            "the model or category rules changed; preview a new run");
}

// Files that vanish or never decode are outcomes of their own, and the run goes on.
TEST_F(CategorizeTest, ProblemPhotosAreSkippedOrFailedAndCanBeRetried) {
  writeBytes(pics + "/good.jpg", solidJpeg(230, 20, 20));
  writeBytes(pics + "/broken.jpg", "not a jpeg at all");
  writeBytes(pics + "/gone.jpg", solidJpeg(20, 230, 20));
  install("clip");
  colourCategories({"red"});
  // A registered single file that is gone by the time of the run.
  Json filePick = [&] {
    // The answer is queued inside the lambda, directly before the call that takes it.
    f.dialogs.answers.push_back({pics + "/gone.jpg"});
    return call("ChooseCategorizeSources", Json::array({"files"}));
  }();
  EXPECT_EQ(filePick["files"], 1);
  Json pick = stageFolder(pics);
  Json preview =
      call("PreviewCategorize", Json::array({Json::array({pick["id"], filePick["id"]}), Json::array(), Json::array()}));
  // gone.jpg is selected twice, through its folder and as a single file, but counts once: good,
  // broken and gone make 3.
  EXPECT_EQ(preview["total"], 3);
  // Removed between preview and start, so the run meets a listed file that no longer exists.
  fs::remove(pics + "/gone.jpg");
  Job run = wait(call("StartCategorize", Json::array({preview["id"], 4})));
  EXPECT_EQ(run.State, catalog::job_state::Partial) << run.Detail;
  EXPECT_EQ(run.Detail, "Categorization finished with issues");
  // The job's count covers both kinds of problem, one failed and one skipped photo, while
  // CategorizeIssues lists them apart.
  EXPECT_EQ(run.Failed, 2);
  Json failed = call("CategorizeIssues", Json::array({run.ID, "failed", 0}));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["name"], "broken.jpg");
  EXPECT_EQ(failed[0]["problem"], "not an image in a supported format");
  // Even a file that never decoded has a photo row, which the issue refers to.
  EXPECT_FALSE(failed[0]["photoId"].get<std::string>().empty());
  Json skipped = call("CategorizeIssues", Json::array({run.ID, "skipped", 0}));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["name"], "gone.jpg");

  // Repaired, the failed photo is retried alone and the job counts on from the others.
  writeBytes(pics + "/broken.jpg", solidJpeg(230, 30, 30));
  // The retry continues the same run, so its id stays valid for outcomesOf below.
  Job retried = wait(call("ContinueCategorize", Json::array({run.ID, "retry"})));
  EXPECT_EQ(retried.State, catalog::job_state::Partial) << retried.Detail;
  // The totals cover the whole run and not just the one photo retried. The remaining problem is
  // the skipped gone.jpg, which also keeps the state at Partial.
  EXPECT_EQ(retried.Processed, 3);
  EXPECT_EQ(retried.Failed, 1);
  EXPECT_EQ(outcomesOf(f.lib.store(), run.ID)["broken.jpg"].first, "categorized");
}

TEST_F(CategorizeTest, DropsOnTheTargetStageAPickOrReportWhyNot) {
  writeBytes(pics + "/a.jpg", solidJpeg(230, 20, 20));
  writeBytes(pics + "/notes.txt", "text");
  // The repeated file counts once, and the folder containing it is counted separately: one file
  // and one folder.
  f.lib.Drop("ondalux-categorize-drop", {pics + "/a.jpg", pics + "/a.jpg", pics});
  f.lib.Drop("ondalux-categorize-drop", {pics + "/notes.txt"});
  f.lib.Drop("elsewhere", {pics});
  // Guards the recorded list while it is read, since events may be added from other threads.
  std::lock_guard lock(f.events.mu);
  // Three drops give two events, because the one on another target is ignored without a message.
  ASSERT_EQ(f.events.events.size(), 2u);
  EXPECT_EQ(f.events.events[0].first, "categorize-pick");
  Json pick = f.events.events[0].second;
  EXPECT_EQ(pick["files"], 1);
  EXPECT_EQ(pick["folders"], 1);
  // A mixed pick has no single path to show, unlike the one-folder pick, whose label is that
  // folder's path.
  EXPECT_EQ(pick["label"], "");
  EXPECT_EQ(f.events.events[1], (std::pair<std::string, nlohmann::json>{
                                    "import-error", "no available folders or supported photos were selected"}));
  EXPECT_TRUE(f.lib.store().Roots(common::Context()).empty()) << "staging registers nothing";
}

// Cancelling keeps what was recorded; resuming takes up only the rest.
TEST_F(CategorizeTest, ACancelledRunKeepsItsOutcomesAndResumesTheRest) {
  // Four photos of the same colour with a single worker leave room to cancel between the first
  // outcome and the last.
  for (int i = 0; i < 4; ++i) writeBytes(pics + "/" + std::to_string(i) + ".jpg", solidJpeg(134, 128, 128));
  install("clip-slow");
  colourCategories({"red", "blue"});
  Json pick = stageFolder(pics);
  Json preview = call("PreviewCategorize", Json::array({Json::array({pick["id"]}), Json::array(), Json::array()}));
  Json job = call("StartCategorize", Json::array({preview["id"], 1}));
  std::string id = job["id"];
  // Cancelling only after the first recorded outcome makes sure there is something to keep.
  ASSERT_TRUE(eventually([&] { return f.lib.store().GetRunCounts(common::Context(), id).Processed() >= 1; }));
  EXPECT_EQ(call("CancelCategorize", Json::array({id})), true);
  Job cancelled = wait(job);
  EXPECT_EQ(cancelled.State, catalog::job_state::Cancelled);
  EXPECT_EQ(cancelled.Detail, "Completed items have been kept. Resume to continue.");
  catalog::RunCounts kept = f.lib.store().GetRunCounts(common::Context(), id);
  ASSERT_GE(kept.Processed(), 1);
  // Fails the test if the run finished before the cancellation took effect, as resuming would then
  // prove nothing.
  ASSERT_GT(kept.Pending, 0);
  EXPECT_EQ(call("CategorizeReport", Json::array({id}))["canContinue"], true);
  Job resumed = wait(call("Resume", Json::array({id})));
  EXPECT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  // Counts the kept photos as well: with 1 done before the cancellation, the resumed part adds 3.
  EXPECT_EQ(resumed.Processed, 4);
  EXPECT_EQ(f.lib.store().GetRunCounts(common::Context(), id).Categorized, 4);
}

// The process dies in the middle of a run; after a restart and Resume the run ends with the same
// outcomes and assignments as a run of the same photos that nothing interrupted.
TEST(CategorizeKill, AResumedRunMatchesAnUninterruptedOne) {
  Categorizing killed;
  std::string pics = killed.pics;
  const unsigned char tints[][3] = {{134, 128, 128}, {128, 128, 134}, {134, 128, 129},
                                    {128, 129, 134}, {133, 128, 128}, {128, 128, 133}};
  // Six tinted photos and the broken one below make the 7 items expected at the end.
  for (size_t i = 0; i < std::size(tints); ++i)
    writeBytes(pics + "/" + std::to_string(i) + ".jpg", solidJpeg(tints[i][0], tints[i][1], tints[i][2]));
  writeBytes(pics + "/broken.jpg", "broken");
  killed.install("clip-slow");
  killed.colourCategories({"red", "blue"});
  const std::string data = killed.f.data.path();
  killed.f.lib.ServiceShutdown();  // the catalog belongs to the child until it is killed

  // Carries the run's id from the child to the parent, which cannot see the child's memory after
  // the fork.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  // The child must never return into the test framework, or the remaining tests would run twice.
  // It leaves through _exit, which skips the destructors and exit handlers copied from the parent,
  // or by being killed.
  if (pid == 0) {
    ::close(ready[0]);
    ondalux::testing::ScriptedDialogs dialogs;
    ondalux::testing::RecordedEvents events;
    // The child builds its own library on the same data directory, since threads of the parent do
    // not survive a fork.
    Library lib(dialogs, events, data, common::Environment::current());
    lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    try {
      lib.ServiceStartup();
      // Lets a job begun by start-up finish first, as start() does.
      std::string check = lib.jobRunner().RunningID();
      if (!check.empty()) ondalux::testing::finished(lib.jobRunner(), lib.store(), check);
      dialogs.answers.push_back({pics});
      common::Context ctx;
      Json pick = lib.operations().call(ctx, "ChooseCategorizeSources", Json::array({"folder"}));
      Json preview = lib.operations().call(ctx, "PreviewCategorize",
                                           Json::array({Json::array({pick["id"]}), Json::array(), Json::array()}));
      Json job = lib.operations().call(ctx, "StartCategorize", Json::array({preview["id"], 2}));
      std::string id = job["id"];
      // The id is short enough for a pipe to take it in one piece, so the parent's single read
      // gets it whole.
      if (::write(ready[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(1);
    } catch (...) {
      ::_exit(1);
    }
    // Keeps the process alive while the run works in other threads. It never leaves this scope, so
    // no orderly shutdown of the library can take place before the kill.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buf[64] = {};
  // Blocks until the id arrives. As the parent has closed its own write end, a child that exits
  // early ends the wait with 0 bytes instead of hanging it.
  ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
  ::close(ready[0]);
  ASSERT_EQ(n, 36) << "the child did not start the run";
  const std::string runID(buf, static_cast<size_t>(n));
  // A separate connection to the same data directory watches the child's progress from outside.
  auto reader = catalog::Store::connect(data, true);
  // The result is only stored here. The child is killed and reaped before it is asserted, so a
  // failure leaves no process behind.
  bool some = eventually([&] {
    try {
      return reader->GetRunCounts(common::Context(), runID).Processed() >= 2;
    } catch (const std::exception&) {
      return false;  // busy while the child writes
    }
  });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(some) << "the child recorded nothing";
  // With nothing pending the kill would have come too late, and the resume would not be tested.
  ASSERT_GT(reader->GetRunCounts(common::Context(), runID).Pending, 0) << "the run ended before the kill";
  reader->Close();

  killed.start();
  // Start-up finds the run that was cut off and marks it interrupted; it goes on only when Resume
  // is called.
  EXPECT_EQ(killed.f.lib.store().GetJob(common::Context(), runID).State, catalog::job_state::Interrupted);
  Job resumed = killed.wait(killed.call("Resume", Json::array({runID})));
  EXPECT_EQ(resumed.State, catalog::job_state::Partial) << resumed.Detail;
  // Includes the photos the child had finished before it was killed. The one failure is
  // broken.jpg, which makes the state Partial.
  EXPECT_EQ(resumed.Processed, 7);
  EXPECT_EQ(resumed.Failed, 1);

  Categorizing straight;
  // Copies the very same bytes, so any difference in outcome must come from the interruption and
  // not from the photos.
  for (const auto& e : fs::directory_iterator(pics))
    fs::copy(e.path(), straight.pics + "/" + e.path().filename().string());
  straight.install("clip-slow");
  straight.colourCategories({"red", "blue"});
  // Uses one worker where the killed run used two, so the outcomes must not depend on the worker
  // count either.
  Job whole = straight.runFolder(straight.pics, 1);
  ASSERT_EQ(whole.State, catalog::job_state::Partial) << whole.Detail;
  Outcomes expected = outcomesOf(straight.f.lib.store(), whole.ID);
  // Guards the comparison below, which would also hold for two empty maps.
  EXPECT_EQ(expected.size(), 7u);
  // Photo and category ids differ between the two catalogs, so the comparison relies on file and
  // category names.
  EXPECT_EQ(outcomesOf(killed.f.lib.store(), runID), expected);
}

}  // namespace
}  // namespace ondalux::app
