/*
 * Drives the export operations through the service's named calls, using real JPEG files in
 * temporary folders, and checks both the answers and the copies on disk. A test writes photos
 * under pics, imports them and previews an export into dest; CopyExport then starts a job that
 * copies what the preview selected. Dialog answers form one queue shared by the folder and file
 * choosers, so each must be pushed before the call that consumes it, and an empty queue acts as a
 * cancelled dialog. The preview is state held between calls: a copy that starts uses it up, while
 * a refused start leaves it in place.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <SQLiteCpp/Database.h>

#include "app/services.h"
#include "service_fixture.h"
#include "library/exact_json.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ondalux::testing::writeJpeg;

class ExportServiceTest : public ::testing::Test, public ondalux::testing::ServiceCalls {
protected:
  void SetUp() override {
    f.lib.ServiceStartup();
    // Resolves symbolic links once, because the tests compare pics and dest literally with paths
    // in preview answers and job details.
    base = fs::canonical(f.files.path()).string();
    pics = base + "/pics";
    dest = base + "/dest";
    fs::create_directories(pics);
    fs::create_directories(dest);
  }

  ondalux::testing::LibraryFixture& fixture() override { return f; }
  // Empty text when the operation succeeds.
  std::string callError(const std::string& name, Json args = Json::array()) {
    return ServiceCalls::callError(name, std::move(args), "");
  }
  // Needs at least one photo written to pics beforehand to be useful, and leaves one entry in the
  // record of asked dialogs. A failed ASSERT here returns only from this helper, so the calling
  // test carries on.
  void importPics() {
    f.dialogs.answers.push_back({pics});
    ASSERT_EQ(wait(call("ChooseFolder")).State, catalog::job_state::Completed);
  }
  // Queues exactly one folder and consumes it in the same call. Null ids mean no restriction by
  // id, while an empty array selects nothing.
  Json preview(Json filter, Json ids, bool group, const std::string& folder) {
    f.dialogs.answers.push_back({folder});
    return call("PreviewExport", Json::array({filter, ids, group}));
  }

  ondalux::testing::LibraryFixture f;
  std::string base, pics, dest;
};

TEST_F(ExportServiceTest, PreviewAsksForAFolderAndCopyRunsAnExportJob) {
  writeJpeg(pics + "/a.jpg", 1);
  writeJpeg(pics + "/b.jpg", 2);
  writeJpeg(pics + "/gone.jpg", 3);
  importPics();
  // The file goes only after its import, so the catalog still knows the photo; the rescan then
  // lets it notice the loss. That photo becomes the one counted as skipped below.
  fs::remove(pics + "/gone.jpg");
  wait(call("Rescan", Json::array({""})));

  // A cancelled dialog is no preview and no error.
  EXPECT_TRUE(call("PreviewExport", Json::array({Json::object(), nullptr, true})).is_null());
  // The first request came from importPics and the second from the cancelled preview; the rescan
  // asked nothing.
  ASSERT_EQ(f.dialogs.asked.size(), 2u);
  EXPECT_EQ(f.dialogs.asked[1].Kind, DialogKind::Folder);
  EXPECT_EQ(f.dialogs.asked[1].Title, "Choose where to place organized copies");
  EXPECT_TRUE(f.dialogs.asked[1].CanCreateFolders);
  // The cancelled dialog left no preview behind, so there is nothing to copy yet.
  EXPECT_EQ(callError("CopyExport"), "preview the export first");

  // Only the two files still on disk count towards the size.
  int64_t bytes = static_cast<int64_t>(fs::file_size(pics + "/a.jpg") + fs::file_size(pics + "/b.jpg"));
  Json p = preview(Json::object(), nullptr, true, dest);
  // Comparing dumps of ordered JSON pins the order of the keys as well as their values. Three
  // photos were imported and one is gone, hence a total of 2 with 1 skipped.
  EXPECT_EQ(p.dump(), Json::parse(R"({"destination":")" + dest + R"(/Ondalux Export","total":2,"skipped":1,"bytes":)" +
                                  std::to_string(bytes) + R"(,"folders":{"uncategorized":2}})")
                          .dump());

  Job job = wait(call("CopyExport"));
  EXPECT_EQ(job.Kind, "export");
  EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(job.Detail, "Copies ready in " + dest + "/Ondalux Export");
  // The job's target keeps the folder as chosen, without the export subfolder that the detail text
  // names.
  EXPECT_EQ(library::parseExactJSON(job.Target), (Json{{"Folder", dest}, {"Group", true}}));
  EXPECT_TRUE(fs::is_regular_file(dest + "/Ondalux Export/uncategorized/a.jpg"));
  // Each preview is copied once.
  EXPECT_EQ(callError("CopyExport"), "preview the export first");
}

TEST_F(ExportServiceTest, PreviewSelectsByFilterAndIds) {
  writeJpeg(pics + "/cat1.jpg", 1);
  writeJpeg(pics + "/cat2.jpg", 2);
  writeJpeg(pics + "/dog.jpg", 3);
  importPics();
  // Maps file names to the ids given at import, since the cases below must name photos by id.
  std::map<std::string, std::string> ids;
  Json page = call("Browse", Json::array({Json::object()}));
  for (const auto& p : page["photos"]) ids[p["name"].get<std::string>()] = p["id"].get<std::string>();

  struct Case {
    Json filter, ids;
    bool group;
    int total;
    Json folders;
  };
  // Filter and ids narrow each other: "cat" matches cat1 and cat2, the ids name cat2 and dog, so
  // only cat2 remains and the total is 1. Without grouping everything counts under ".", and with
  // it photos lacking a category go under "uncategorized".
  for (const auto& c : std::vector<Case>{
           {Json::object(), nullptr, false, 3, {{".", 3}}},
           {{{"name", "cat"}}, nullptr, false, 2, {{".", 2}}},
           {{{"name", "cat"}}, Json::array({ids["cat2.jpg"], ids["dog.jpg"]}), true, 1, {{"uncategorized", 1}}},
           {Json::object(), Json::array(), true, 0, Json::object()},
       }) {
    SCOPED_TRACE(c.filter.dump() + " " + c.ids.dump());
    Json p = preview(c.filter, c.ids, c.group, dest);
    EXPECT_EQ(p["total"], c.total);
    EXPECT_EQ(p["folders"], c.folders);
  }
}

TEST_F(ExportServiceTest, ARunsExportableItemsArePreviewedAndCopied) {
  for (const char* name : {"cat.jpg", "dog.jpg", "fox.jpg", "owl.jpg"}) writeJpeg(pics + "/" + name, name[0]);
  f.dialogs.answers.push_back({pics});
  Job run = wait(call("ChooseFolder"));
  std::map<std::string, std::string> ids;
  Json page = call("Browse", Json::array({Json::object()}));
  for (const auto& p : page["photos"]) ids[p["name"].get<std::string>()] = p["id"].get<std::string>();
  // A run's items as the categorization records them (its job stands in for the run's job).
  ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    // Writes the run's row under the id of the finished import job; the items below carry the same
    // id, which is what the runId filter looks up.
    SQLite::Statement r(db, "INSERT INTO categorize_runs VALUES(?, 'space', 'model', 0, 0, 1, '[]', '[]', '[]', 0)");
    r.bind(1, run.ID);
    r.exec();
    int seq = 0;
    for (auto [name, state] : std::vector<std::pair<std::string, std::string>>{
             {"cat.jpg", "categorized"}, {"dog.jpg", "unmatched"}, {"fox.jpg", "failed"}, {"owl.jpg", "manual"}}) {
      SQLite::Statement st(db,
                           "INSERT INTO categorize_items(job_id, seq, path, name, root_ids, existing_id, photo_id, "
                           "state) VALUES(?, ?, ?, ?, '[]', '', ?, ?)");
      st.bind(1, run.ID);
      st.bind(2, seq++);
      st.bind(3, pics + "/" + name);
      st.bind(4, name);
      st.bind(5, ids[name]);
      // Links the item to the imported photo.
      st.bind(6, state);
      st.exec();
    }
  });

  // The exportable outcome takes in categorized, unmatched and manual items but leaves out failed
  // ones, so four items give a total of 3.
  Json p = preview({{"runId", run.ID}, {"outcome", "exportable"}}, nullptr, true, dest);
  EXPECT_EQ(p["total"], 3);
  // The item's state does not pick the folder: cat.jpg is marked categorized here, yet still lands
  // in "uncategorized" with the others.
  EXPECT_EQ(p["folders"], (Json{{"uncategorized", 3}}));
  ASSERT_EQ(wait(call("CopyExport")).State, catalog::job_state::Completed);
  std::set<std::string> copied;
  for (const auto& e : fs::directory_iterator(dest + "/Ondalux Export/uncategorized"))
    copied.insert(e.path().filename().string());
  EXPECT_EQ(copied, (std::set<std::string>{"cat.jpg", "dog.jpg", "owl.jpg"}));
}

TEST_F(ExportServiceTest, OnlyAnExistingFolderCanBeChosen) {
  writeJpeg(pics + "/a.jpg", 1);
  ondalux::testing::writeBytes(base + "/file.txt", "x");
  // A path that does not exist, a plain file and a photo all give the same error, so being present
  // on disk is not enough.
  for (const std::string& chosen : {base + "/missing", base + "/file.txt", pics + "/a.jpg"}) {
    f.dialogs.answers.push_back({chosen});
    EXPECT_EQ(callError("PreviewExport", Json::array({Json::object(), nullptr, false})), "choose an existing folder")
        << chosen;
  }
}

TEST_F(ExportServiceTest, ARefusedStartKeepsThePreview) {
  writeJpeg(pics + "/a.jpg", 1);
  importPics();
  preview(Json::object(), nullptr, false, dest);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Occupies the job runner until release is set. The lambda captures locals by reference, so this
  // job must end before the test returns.
  Job blocker = f.lib.jobRunner().Start("test", nullptr, [&](const common::Context&, Job&, const auto&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_EQ(callError("CopyExport"), "another library job is running");
  {
    // Setting the flag under the mutex keeps the change from slipping between the job's check of
    // it and its wait.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The copy would be refused again if it were started before the blocker had ended.
  wait(Json(blocker));

  // No second preview is made, so this succeeds only because the refusal kept the first one.
  Job job = wait(call("CopyExport"));
  EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
}

TEST_F(ExportServiceTest, ExportFoldersAreNeverImported) {
  writeJpeg(pics + "/a.jpg", 1);
  importPics();
  preview(Json::object(), nullptr, true, dest);
  ASSERT_EQ(wait(call("CopyExport")).State, catalog::job_state::Completed);
  const std::string folder = dest + "/Ondalux Export";

  // The parent, the export folder and a copy inside it, each added as a source.
  f.dialogs.answers.push_back({dest});
  // Choosing a folder completes even when all it offers is exported copies, whereas choosing such
  // a copy directly as a file fails.
  EXPECT_EQ(wait(call("ChooseFolder")).State, catalog::job_state::Completed);
  f.dialogs.answers.push_back({folder});
  EXPECT_EQ(wait(call("ChooseFolder")).State, catalog::job_state::Completed);
  f.dialogs.answers.push_back({folder + "/uncategorized/a.jpg"});
  EXPECT_EQ(wait(call("ChooseFiles")).State, catalog::job_state::Failed);
  // Still just the original photo: none of the three attempts added a copy.
  EXPECT_EQ(call("Browse", Json::array({Json::object()}))["total"], 1);
}

}  // namespace
}  // namespace ondalux::app
