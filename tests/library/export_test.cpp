/*
 * Runs exports from start to finish on real files: pictures are written to pics, imported by a
 * job, prepared into a plan, and copied by a second job whose result is compared by content
 * digest. The order matters, because a plan is built from catalog rows and so sees only what
 * importAll has recorded. A plan can be run later or more than once, which lets tests change files
 * between preview and copy. The link function passed to run is where a copy gets its final name,
 * and tests replace it to fail, stall or cancel at that moment. Tests that fork close the store
 * first and open it again afterwards.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "catalog/names.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/discover.h"
#include "library/export.h"
#include "library/fixtures.h"
#include "library/import.h"
#include "library/runner.h"
#include "test_util.h"

namespace ondalux::library {
namespace {

using catalog::Job;
using catalog::Photo;
using common::Context;
using ondalux::testing::readAll;
using ondalux::testing::TempDir;
using ondalux::testing::writeBytes;
using ondalux::testing::writeJpeg;
namespace fs = std::filesystem;

// Every file below DIR (relative path -> content digest), hidden ones included.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A folder that does not exist gives an empty map, so callers can compare it without checking
  // first.
  if (!fs::exists(dir)) return out;
  // The iterator does not enter linked folders, so files behind a link are not listed.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // Folders are marked "/", which no hex digest can equal, so empty folders show up in
    // comparisons too.
    out[rel] = e.is_directory() ? "/" : common::sha256Hex(readAll(e.path().string()));
  }
  return out;
}

// Tells an untouched file from one written again with the same bytes: rewriting in place changes
// the time, and replacing the file normally changes the inode.
struct Stamp {
  ino_t inode;
  int64_t modified;
  bool operator==(const Stamp&) const = default;
};

// Inode and modification time of every file below DIR.
std::map<std::string, Stamp> stamps(const std::string& dir) {
  std::map<std::string, Stamp> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Zeroed, so if lstat fails the mode is not that of a regular file and the entry is skipped.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Folders are left out: the temporary copy made and removed again changes their times.
    if (!S_ISREG(st.st_mode)) continue;
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    out[fs::relative(e.path(), dir).string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// Holds one catalog, one job runner and the two folders pics and dest for each test. A test that
// edits a picture itself must refresh originals, by importAll or by hand, or TearDown reports the
// edit as damage done by the export.
class ExportTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Resolved first because error messages are compared with full paths, and because an export
    // refuses a parent folder that is itself a link.
    base = fs::canonical(tmp.path()).string();
    pics = base + "/pics";
    dest = base + "/dest";
    fs::create_directories(pics);
    fs::create_directories(dest);
    open();
  }

  void TearDown() override {
    // The originals are only ever read.
    EXPECT_EQ(tree(pics), originals);
  }

  void open() {
    store = catalog::Store::Open(ctx, base + "/data");
    runner = std::make_unique<Runner>(store);
  }
  // The runner goes first because it was given the store. Both pointers are null afterwards, so
  // the other helpers must not be used until open has run.
  void close() {
    runner.reset();
    store->Close();
    store.reset();
  }

  // Imports everything under pics (again) and remembers the originals as they are now.
  void importAll() {
    // The job body uses the fixture's store by reference, so this method must wait for the job
    // before it returns.
    auto root = store->AddRoot(ctx, RecognizePath(pics));
    Job job = runner->Start("import", nullptr, [&, root](const Context& c, Job& j, const auto& progress) {
      Import(c, *store, *store, j, progress, {root}, nullptr);
    });
    Job done = ondalux::testing::finished(*runner, *store, job.ID);
    // A fatal assertion leaves only this helper, not the calling test; originals then keeps its
    // former value.
    ASSERT_EQ(done.State, catalog::job_state::Completed) << done.Detail;
    originals = tree(pics);
  }

  // Returns the ID that assign takes, not the name.
  std::string category(const std::string& name) {
    catalog::Category c;
    c.Name = name;
    c.Query = "photos of " + name;
    c.CLIP = c.SigLIP = 1;
    return store->SaveCategory(ctx, c);
  }
  // Finds the photo by its path in the catalog, so importAll must have run before.
  void assign(const std::string& path, const std::string& categoryID) {
    store->Assign(ctx, store->ByPath(ctx, path).ID, {categoryID, true, std::nullopt, ""}, false);
  }

  // Builds the plan and the preview without copying anything; an empty folder means dest.
  std::pair<PreparedExport, ExportPreview> prepare(bool group, std::string folder = "") {
    Export e;
    e.Folder = folder.empty() ? dest : folder;
    e.Group = group;
    return e.Prepare(ctx, *store);
  }

  // The plan is captured by reference and must outlive the job. That holds even for a temporary,
  // as in exportAll, because it lives until the full expression ends, after the wait below. The
  // plan is const, so the same one can be run again.
  Job run(const PreparedExport& plan, LinkFile link = systemLink) {
    Job job = runner->Start("export", plan.target(), [&, link](const Context& c, Job& j, const auto& progress) {
      plan.Run(c, *store, *store, j, progress, link);
    });
    return ondalux::testing::finished(*runner, *store, job.ID);
  }
  // Prepares afresh each time and so follows the current catalog, unlike running an earlier plan
  // again.
  Job exportAll(bool group) { return run(prepare(group).first); }

  std::string out() const { return dest + "/" + kExportFolder; }

  // Members are destroyed in reverse order: the runner before the store, and the store before the
  // temporary directory that holds its data.
  TempDir tmp;
  std::string base, pics, dest;
  std::map<std::string, std::string> originals;
  Context ctx;
  std::shared_ptr<catalog::Store> store;
  std::unique_ptr<Runner> runner;
};

TEST_F(ExportTest, GroupedCopiesAreVerifiedAndASecondExportWritesNothing) {
  writeJpeg(pics + "/sea.jpg", 1);
  writeJpeg(pics + "/hill.jpg", 2);
  writeJpeg(pics + "/none.jpg", 3);
  importAll();
  std::string beach = category("Beach");
  std::string hills = category("Hills & Dales");
  assign(pics + "/sea.jpg", beach);
  assign(pics + "/hill.jpg", hills);

  auto [plan, preview] = prepare(true);
  EXPECT_EQ(preview.Destination, out());
  EXPECT_EQ(preview.Total, 3);
  EXPECT_EQ(preview.Skipped, 0);
  EXPECT_EQ(preview.Bytes, static_cast<int64_t>(fs::file_size(pics + "/sea.jpg") + fs::file_size(pics + "/hill.jpg") +
                                                fs::file_size(pics + "/none.jpg")));
  // none.jpg was given no category, so it is counted under "uncategorized".
  EXPECT_EQ(preview.Folders,
            (std::map<std::string, int64_t>{{"Beach", 1}, {"Hills & Dales", 1}, {"uncategorized", 1}}));
  // ordered_json keeps the order of keys, so this pins the order of the fields as well as their
  // values.
  EXPECT_EQ(nlohmann::ordered_json(preview).dump(),
            nlohmann::ordered_json::parse(R"({"destination":")" + out() + R"(","total":3,"skipped":0,"bytes":)" +
                                          std::to_string(preview.Bytes) +
                                          R"(,"folders":{"Beach":1,"Hills & Dales":1,"uncategorized":1}})")
                .dump());

  Job first = run(plan);
  ASSERT_EQ(first.State, catalog::job_state::Completed) << first.Detail;
  EXPECT_EQ(first.Detail, "Copies ready in " + out());
  EXPECT_EQ(first.Total, 3);
  EXPECT_EQ(first.Processed, 3);
  EXPECT_EQ(first.Failed, 0);
  // tree lists hidden files too, so equality also proves that no temporary file was left behind.
  EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{{"Beach", "/"},
                                                             {"Beach/sea.jpg", originals["sea.jpg"]},
                                                             {"Hills & Dales", "/"},
                                                             {"Hills & Dales/hill.jpg", originals["hill.jpg"]},
                                                             {"uncategorized", "/"},
                                                             {"uncategorized/none.jpg", originals["none.jpg"]}}));
  // Folders are open to the owner only (0700), and copies can be read and written by the owner
  // only (0600).
  EXPECT_EQ(fs::status(out()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(out() + "/Beach").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(out() + "/Beach/sea.jpg").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store->ExportPaths(ctx), std::vector<std::string>{out()});

  // Comparing contents would not notice a file rewritten with the same bytes, so the second export
  // is judged by inode and time.
  auto before = stamps(out());
  Job second = exportAll(true);
  ASSERT_EQ(second.State, catalog::job_state::Completed) << second.Detail;
  EXPECT_EQ(stamps(out()), before);
  EXPECT_EQ(store->ExportPaths(ctx), std::vector<std::string>{out()});
}

TEST_F(ExportTest, WithoutGroupingEverythingGoesIntoTheExportFolder) {
  fs::create_directories(pics + "/a");
  writeJpeg(pics + "/a/x.jpg", 1);
  writeJpeg(pics + "/y.jpg", 2);
  importAll();
  // The category is there to show that it has no effect when grouping is off.
  assign(pics + "/y.jpg", category("Beach"));
  auto [plan, preview] = prepare(false);
  // "." stands for the export folder itself.
  EXPECT_EQ(preview.Folders, (std::map<std::string, int64_t>{{".", 2}}));
  ASSERT_EQ(run(plan).State, catalog::job_state::Completed);
  // The source folder "a" is not recreated; x.jpg lands directly in the export folder.
  EXPECT_EQ(tree(out()),
            (std::map<std::string, std::string>{{"x.jpg", originals["a/x.jpg"]}, {"y.jpg", originals["y.jpg"]}}));
}

TEST_F(ExportTest, PublishedNamesForAwkwardAndCollidingNames) {
  struct Case {
    std::string name;  // of the original
    bool portable;     // published under its own name; otherwise as id + lower-case extension
  };
  const std::vector<Case> cases = {
      {"plain.jpg", true},         {"spaces and 'quotes' & $dollars.JPG", true},
      {"été #1 %41 ~.jpeg", true}, {"-leading dash.png", true},
      {"a:b.JPG", false},          {"CON.jpg", false},
      {"lpt1.Jpeg", false},        {"quest?ion.jpg", false},
      {"back\\slash.jpg", false},  {"star*.jpg", false},
      {"pipe|.jpg", false},        {"lt<gt>.jpg", false},
      {"\"dq\".jpg", false},       {" leading space.jpg", false},
      {"tab\there.jpg", false},    {"\xff\xfe bytes.JPG", false},
  };
  // Each picture gets its own shade, so the digests differ and a copy under the wrong name would
  // be noticed.
  int shade = 1;
  for (const auto& c : cases) writeJpeg(pics + "/" + c.name, shade++);
  importAll();
  ASSERT_EQ(exportAll(false).State, catalog::job_state::Completed);
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    Photo p = store->ByPath(ctx, pics + "/" + c.name);
    // The catalog's name check must agree with the table, since the expected published name
    // depends on it.
    EXPECT_EQ(catalog::ValidateName(c.name), c.portable) << c.name;
    // Takes the text from the last dot. "a:b.JPG" gives ".JPG" and is published as the photo's ID
    // plus ".jpg", while a portable name such as "$dollars.JPG" keeps its capitals.
    std::string ext = c.name.substr(c.name.rfind('.'));
    std::string published = c.portable ? c.name : p.ID + common::asciiLower(ext);
    EXPECT_EQ(exportName(p), published) << c.name;
    want[published] = originals[c.name];
  }
  EXPECT_EQ(tree(out()), want);
}

TEST_F(ExportTest, CollisionsGetNumberedNamesAndExistingFilesAreKept) {
  fs::create_directories(pics + "/one");
  fs::create_directories(pics + "/two");
  writeJpeg(pics + "/one/IMG_1.JPG", 1);
  writeJpeg(pics + "/two/IMG_1.JPG", 2);
  writeJpeg(pics + "/other.jpg", 4);
  importAll();
  std::string trip = category("Trip");
  for (const char* p : {"/one/IMG_1.JPG", "/two/IMG_1.JPG", "/other.jpg"}) assign(pics + p, trip);

  // Someone put files of other content under the names the copies would take.
  Job registering = exportAll(true);
  ASSERT_EQ(registering.State, catalog::job_state::Completed) << registering.Detail;
  // The export above registers the folder. Without it, the planted folder would count as somebody
  // else's and the job would stop before reaching any name collision.
  fs::remove_all(out());
  fs::create_directories(out() + "/Trip");
  writeBytes(out() + "/Trip/other.jpg", "not the photo");
  writeBytes(out() + "/Trip/other_1.jpg", "nor this");

  auto plan = prepare(true).first;
  Job job = run(plan);
  ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  // Photos are copied in id order: the first of the two takes the plain name.
  bool oneFirst = std::find_if(plan.rows.begin(), plan.rows.end(), [](const Photo& p) {
                    return p.Name == "IMG_1.JPG";
                  })->Path.ends_with("/one/IMG_1.JPG");
  // The number goes between stem and extension. other.jpg and other_1.jpg are taken, so the copy
  // becomes other_2.jpg; the second IMG_1.JPG becomes IMG_1_1.JPG, because the "_1" it already has
  // is part of its stem.
  auto want = std::map<std::string, std::string>{
      {"Trip", "/"},
      {"Trip/IMG_1.JPG", originals[oneFirst ? "one/IMG_1.JPG" : "two/IMG_1.JPG"]},
      {"Trip/IMG_1_1.JPG", originals[oneFirst ? "two/IMG_1.JPG" : "one/IMG_1.JPG"]},
      {"Trip/other.jpg", common::sha256Hex("not the photo")},
      {"Trip/other_1.jpg", common::sha256Hex("nor this")},
      {"Trip/other_2.jpg", originals["other.jpg"]},
  };
  EXPECT_EQ(tree(out()), want);
  // Running the same plan again must find the earlier copies by their content, even under numbered
  // names, and not add an other_3.jpg.
  ASSERT_EQ(run(plan).State, catalog::job_state::Completed);
  EXPECT_EQ(tree(out()), want);
}

TEST_F(ExportTest, AThousandTakenNamesEndTheCopy) {
  writeJpeg(pics + "/IMG.jpg", 1);
  importAll();
  auto [plan, preview] = prepare(false);
  // Run once so that the folder exists and is registered before its names are filled up.
  ASSERT_EQ(run(plan).State, catalog::job_state::Completed);
  writeBytes(out() + "/IMG.jpg", "x");
  // IMG.jpg and IMG_1.jpg to IMG_999.jpg make 1 + 999 = 1000 taken names, none with the photo's
  // content.
  for (int n = 1; n < 1000; ++n) writeBytes(out() + "/IMG_" + std::to_string(n) + ".jpg", "x");
  Job job = run(plan);
  EXPECT_EQ(job.State, catalog::job_state::Failed);
  EXPECT_EQ(job.Detail, "1 of 1 copies failed. IMG.jpg: too many conflicting files");
  EXPECT_EQ(tree(out()).size(), 1000u);  // no temporary file stays
}

TEST_F(ExportTest, DeletedExportFolderIsMadeAgainAndStaysRegistered) {
  writeJpeg(pics + "/a.jpg", 1);
  importAll();
  ASSERT_EQ(exportAll(false).State, catalog::job_state::Completed);
  fs::remove_all(out());
  Job job = exportAll(false);
  ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(fs::status(out()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{{"a.jpg", originals["a.jpg"]}}));
  // The registration outlives the folder, which is why it may be made again, and the path is not
  // listed a second time.
  EXPECT_EQ(store->ExportPaths(ctx), std::vector<std::string>{out()});
}

TEST_F(ExportTest, DestinationProblemsStopTheJobAndWriteNothing) {
  writeJpeg(pics + "/a.jpg", 1);
  importAll();
  struct Case {
    std::string what;
    std::function<void()> setUp;
    std::string folder;  // the chosen parent; empty: dest
    std::string message;
  };
  // The same path as out(), kept in a variable for use in the expected messages.
  const std::string someone = dest + "/" + kExportFolder;
  std::vector<Case> cases = {
      {"export folder made by someone else",
       [&] {
         fs::create_directories(someone);
         writeBytes(someone + "/theirs.txt", "keep");
       },
       "", "could not create a new Ondalux Export folder: mkdir " + someone + ": File exists"},
      {"export folder name taken by a file", [&] { writeBytes(someone, "a file"); }, "",
       "could not create a new Ondalux Export folder: mkdir " + someone + ": File exists"},
      {"parent is a file", [&] { writeBytes(base + "/file", "x"); }, base + "/file",
       "export folder is no longer available"},
      {"parent is gone", [] {}, base + "/gone", "export folder is no longer available"},
      {"parent reached through a link", [&] { fs::create_directory_symlink(dest, base + "/link"); }, base + "/link",
       "export folder is no longer available"},
  };
  // Each case starts with an empty dest; the folder is never registered here, so no case makes the
  // next one pass.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directories(dest);
    c.setUp();
    // Taken after the setup, so it includes what the case planted, and the failed job must leave
    // exactly that.
    auto before = tree(dest);
    PreparedExport plan = prepare(false).first;
    // The plan is prepared for dest and redirected only now, so the refusal has to come from Run
    // and not from Prepare.
    if (!c.folder.empty()) plan.Folder = c.folder;
    Job job = run(plan);
    EXPECT_EQ(job.State, catalog::job_state::Failed);
    EXPECT_EQ(job.Detail, c.message);
    EXPECT_EQ(tree(dest), before);
    EXPECT_TRUE(store->ExportPaths(ctx).empty());
  }
}

TEST_F(ExportTest, ASelectedPhotoInsideTheExportFolderIsRefused) {
  // The folder exists before any export has registered it, so old.jpg is imported as an ordinary
  // original. Exporting into pics would then put copies beside it.
  fs::create_directories(pics + "/" + kExportFolder);
  writeJpeg(pics + "/" + kExportFolder + "/old.jpg", 1);
  writeJpeg(pics + "/new.jpg", 2);
  importAll();
  Job job = run(prepare(false, pics).first);
  EXPECT_EQ(job.Detail, "choose a destination outside the selected original locations");
  EXPECT_TRUE(store->ExportPaths(ctx).empty());
}

TEST_F(ExportTest, ProblemsInsideTheRegisteredFolderStopTheJob) {
  writeJpeg(pics + "/a.jpg", 1);
  importAll();
  std::string id = category("Beach");
  assign(pics + "/a.jpg", id);
  // Registers the folder, so the cases below fail on its present state and not because it is
  // unknown.
  ASSERT_EQ(exportAll(true).State, catalog::job_state::Completed);
  struct Case {
    std::string what;
    std::function<void()> setUp;
    std::string message;
  };
  std::vector<Case> cases = {
      {"export folder replaced by a file", [&] { writeBytes(out(), "x"); }, "export destination is unavailable"},
      {"export folder replaced by a link",
       [&] {
         fs::create_directories(base + "/elsewhere");
         fs::create_directory_symlink(base + "/elsewhere", out());
       },
       "export destination is unavailable"},
      {"subfolder is a file",
       [&] {
         fs::create_directories(out());
         writeBytes(out() + "/Beach", "x");
       },
       "export subfolder \"Beach\" is unavailable"},
      {"subfolder is a link",
       [&] {
         fs::create_directories(out());
         fs::create_directories(base + "/elsewhere");
         fs::create_directory_symlink(base + "/elsewhere", out() + "/Beach");
       },
       "export subfolder \"Beach\" is unavailable"},
      {"category not portable",
       [&] {
         // This case must stay last: it changes the stored category name for good, and the
         // subfolder cases need it to be "Beach". The name is written by SQL, behind the store.
         fs::create_directories(out());
         ondalux::testing::withCatalogFile(*store, [&](SQLite::Database& db) {
           SQLite::Statement st(db, "UPDATE categories SET name = 'a/b' WHERE id = ?");
           st.bind(1, id);
           st.exec();
         });
       },
       "category is not a portable folder name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For a link, remove_all deletes the link and not its target, so the target folder is cleared
    // separately.
    fs::remove_all(out());
    fs::remove_all(base + "/elsewhere");
    c.setUp();
    auto before = tree(dest);
    Job job = exportAll(true);
    EXPECT_EQ(job.State, catalog::job_state::Failed);
    EXPECT_EQ(job.Detail, c.message);
    EXPECT_EQ(tree(dest), before);
    // Nothing may be written through a link. In cases that make no such folder, tree returns an
    // empty map and this holds as well.
    EXPECT_TRUE(tree(base + "/elsewhere").empty());
  }
}

TEST_F(ExportTest, APhotoChangedAfterThePreviewIsNeverCopied) {
  writeJpeg(pics + "/keep.jpg", 1);
  writeJpeg(pics + "/edit.jpg", 2);
  importAll();
  struct Case {
    std::string what;
    bool rescan;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"edited, not rescanned", false, "edit.jpg: original changed; rescan it before export"},
           {"edited and rescanned", true, "edit.jpg: source changed after preview"},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out());
    // In the second round the catalog still describes the picture as first imported, because the
    // first round did not rescan. The plan is therefore older than the import that follows.
    auto plan = prepare(false).first;
    writeJpeg(pics + "/edit.jpg", c.rescan ? 40 : 30, 20, 10);
    // The test itself edited the picture, so the expected originals are taken again.
    originals = tree(pics);
    if (c.rescan) importAll();
    Job job = run(plan);
    EXPECT_EQ(job.State, catalog::job_state::Failed);
    EXPECT_EQ(job.Detail, "1 of 2 copies failed. " + c.detail);
    // A failed copy counts as processed too: 2 processed, of which 1 failed.
    EXPECT_EQ(job.Processed, 2);
    EXPECT_EQ(job.Failed, 1);
    // One failure does not end the job; the unchanged picture is still copied.
    EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{{"keep.jpg", originals["keep.jpg"]}}));
  }
}

TEST_F(ExportTest, ContentChangedUnderTheSameStampIsCaughtWhileCopying) {
  writeJpeg(pics + "/a.jpg", 1);
  importAll();
  auto plan = prepare(false).first;
  // Same size and modification time, other bytes: only the digest of the copy tells.
  std::string bytes = readAll(pics + "/a.jpg");
  // XOR with a nonzero value always changes the byte and keeps the length, so the size check
  // cannot notice the edit.
  bytes[bytes.size() / 2] ^= 0x55;
  // The times must be read before the rewrite, since writing sets a new modification time.
  struct stat st {};
  ASSERT_EQ(::stat((pics + "/a.jpg").c_str(), &st), 0);
  writeBytes(pics + "/a.jpg", bytes);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (pics + "/a.jpg").c_str(), times, 0), 0);
  originals = tree(pics);
  Job job = run(plan);
  EXPECT_EQ(job.Detail, "1 of 1 copies failed. a.jpg: original changed during copy");
  // The copy that failed its digest check is removed and never gets a final name.
  EXPECT_TRUE(tree(out()).empty());
}

TEST_F(ExportTest, ADestinationWithoutHardLinksFailsEveryCopy) {
  writeJpeg(pics + "/a.jpg", 1);
  writeJpeg(pics + "/b.jpg", 2);
  importAll();
  auto plan = prepare(false).first;
  // The link function reports failure by returning an errno value, here EPERM, whose text ends the
  // message below.
  Job job = run(plan, [](int, const char*, const char*) { return EPERM; });
  EXPECT_EQ(job.State, catalog::job_state::Failed);
  EXPECT_EQ(job.Failed, 2);
  // With several failures the detail quotes the last one, so the expected name is that of the
  // plan's last row.
  const std::string last = plan.rows.back().Name;
  EXPECT_EQ(job.Detail, "2 of 2 copies failed. " + last +
                            ": could not publish the verified copy (destination must support same-folder hard links): "
                            "link " +
                            last + ": Operation not permitted");
  EXPECT_TRUE(tree(out()).empty());
}

TEST_F(ExportTest, EmptySelectionIsRefused) {
  Job job = exportAll(false);
  EXPECT_EQ(job.Detail, "no readable originals in this selection");
  // The refusal comes before the export folder is made.
  EXPECT_FALSE(fs::exists(out()));
}

// Runs FN in a child process and returns what it wrote, or "child failed".
std::string inChild(const std::function<std::string()>& fn) {
  int pipeFD[2];
  if (::pipe(pipeFD) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child works on a copy of the process, so mounts and exceptions in it do not reach the
  // running test.
  if (pid == 0) {
    ::close(pipeFD[0]);
    std::string text;
    // An exception must not travel on into the test framework inside the child. It is sent as text
    // instead, and _exit then ends the child without running the fixture's destructors, which
    // belong to the parent.
    try {
      text = fn();
    } catch (const std::exception& e) {
      text = std::string("child error: ") + e.what();
    }
    (void)common::writeAll(pipeFD[1], text);
    ::_exit(0);
  }
  ::close(pipeFD[1]);
  // The parent has closed its own write end, or read would never report the end. It empties the
  // pipe before waiting, because a child with more output than the pipe holds would otherwise
  // block forever.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFD[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipeFD[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Partial text from a child that was killed or exited with an error is dropped.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

// In a mount namespace of its own, DIR becomes a fresh tmpfs of SIZE bytes (read-only when
// asked). False when this machine does not allow it.
bool mountTmpfs(const std::string& dir, size_t size, bool readOnly) {
  // Needs a privilege that ordinary users often lack, hence the quiet false.
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Must come before the tmpfs mount: while mounts are still shared, the new one could spread to
  // the namespace outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string options = "size=" + std::to_string(size) + ",mode=0755";
  return ::mount("tmpfs", dir.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
}

TEST_F(ExportTest, FullAndReadOnlyDestinationsLeaveNothingUnderAFinalName) {
  // A real photo with a long tail after its image data: bigger than the small file system.
  std::string big = ondalux::testing::jpegBytes(64, 48, 9) + common::randomBytes(600 * 1024);
  // The tail alone is 614400 bytes, and the small file system holds 262144, so the copy has to run
  // out of space partway.
  writeBytes(pics + "/big.jpg", big);
  importAll();
  // The photo must still import as ready with the tail attached, or the plan would have nothing to
  // copy.
  ASSERT_EQ(store->ByPath(ctx, pics + "/big.jpg").Status, catalog::photo_status::Ready);
  auto plan = prepare(false).first;
  // An open SQLite connection must not be carried across a fork; the child opens its own.
  close();

  struct Case {
    std::string what;
    size_t size;
    bool readOnly;
    std::string wantPrefix, wantSuffix, wantTree;
  };
  const std::string folder = dest + "/" + kExportFolder;
  // The temporary name in the first message varies, so only the text around it is compared. An
  // empty suffix matches any message.
  std::vector<Case> cases = {
      {"full disk", 256 * 1024, false, "1 of 1 copies failed. big.jpg: write .ondalux-",
       ".part: No space left on device", ""},
      {"read-only", 1 << 20, true,
       "could not create a new Ondalux Export folder: mkdir " + folder + ": Read-only file system", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string result = inChild([&]() -> std::string {
      if (!mountTmpfs(dest, c.size, c.readOnly)) return "skip";
      auto s = catalog::Store::Open(Context(), base + "/data");
      Job job;
      job.ID = common::newID();
      std::string detail;
      try {
        // Run is called without a Runner here. Failed copies are reported in job.Detail, while a
        // problem that stops the whole job arrives as an exception, so both are collected.
        plan.Run(Context(), *s, *s, job, [] {});
        detail = job.Detail;
      } catch (const std::exception& e) {
        detail = e.what();
      }
      // The listing has to be made in the child, because the tmpfs is visible only in its mount
      // namespace.
      std::string listing;
      for (const auto& [name, digest] : tree(folder)) listing += name + "\n";
      return detail + "\n--\n" + listing;
    });
    if (result == "skip") GTEST_SKIP() << "no tmpfs in a private mount namespace here";
    size_t split = result.find("\n--\n");
    // A child that failed before building its answer sends no separator, and its text is then
    // shown.
    ASSERT_NE(split, std::string::npos) << result;
    std::string detail = result.substr(0, split);
    EXPECT_TRUE(detail.starts_with(c.wantPrefix)) << detail;
    // The 4 below is the length of the separator: two newlines and two dashes.
    EXPECT_TRUE(detail.ends_with(c.wantSuffix)) << detail;
    EXPECT_EQ(result.substr(split + 4), c.wantTree);
  }
  EXPECT_TRUE(tree(dest).empty());  // the file systems went with their namespaces
  open();
}

TEST_F(ExportTest, AKilledExportLeavesNoFinalNameAndTheNextOneCleansUp) {
  writeJpeg(pics + "/a.jpg", 1);
  importAll();
  auto plan = prepare(true).first;
  close();

  // The pipe tells the parent when the copy has reached the link step, so the kill does not depend
  // on timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto s = catalog::Store::Open(Context(), base + "/data");
    Job job;
    job.ID = common::newID();
    // The copy is written and synced; the process dies before it is published.
    plan.Run(
        Context(), *s, *s, job, [] {},
        [&](int, const char*, const char*) {
          char c = 'x';
          (void)!::write(ready[1], &c, 1);
          // Stalls here until the kill. The return is never reached.
          for (;;) ::pause();
          return 0;
        });
    ::_exit(1);
  }
  // Blocks until the child has written its byte.
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Confirms that the signal ended the child and that it did not finish by itself.
  ASSERT_TRUE(WIFSIGNALED(status));
  ::close(ready[0]);
  ::close(ready[1]);

  // The plan is grouped and the photo has no category, so the leftover lies in "uncategorized".
  auto left = tree(out() + "/uncategorized");
  ASSERT_EQ(left.size(), 1u);
  const std::string temp = left.begin()->first;
  EXPECT_TRUE(temp.starts_with(".ondalux-") && temp.ends_with(".part")) << temp;
  EXPECT_EQ(left.begin()->second, originals["a.jpg"]);  // complete, but under no final name

  open();
  // A file that only looks like one of ours stays.
  writeBytes(out() + "/.ondalux-not-ours.part", "theirs");
  Job job = run(plan);
  ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  // The leftover's name is missing from the expected tree: the new run removed it and published
  // the copy normally.
  EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{{".ondalux-not-ours.part", common::sha256Hex("theirs")},
                                                             {"uncategorized", "/"},
                                                             {"uncategorized/a.jpg", originals["a.jpg"]}}));
}

TEST_F(ExportTest, CancellingKeepsPublishedCopiesAndNoTemporaryFile) {
  for (int i = 0; i < 5; i++) writeJpeg(pics + "/" + std::to_string(i) + ".jpg", i + 1);
  importAll();
  auto plan = prepare(false).first;
  // The fourth publication cancels the job: four copies stand, the fifth is never published,
  // and the counts say so.
  int links = 0;
  Job job = run(plan, [&](int dir, const char* from, const char* to) {
    // The real link is made before the cancel, so the fourth copy does get its final name.
    int err = systemLink(dir, from, to);
    if (++links == 4) runner->Cancel();
    return err;
  });
  EXPECT_EQ(job.State, catalog::job_state::Cancelled);
  std::map<std::string, std::string> published;
  // Copies follow the order of the plan's rows, so the published ones are the first four.
  for (size_t i = 0; i < 4; i++) published[plan.rows[i].Name] = originals[plan.rows[i].Name];
  EXPECT_EQ(tree(out()), published);
  EXPECT_EQ(job.Processed, 4);
  // The photo that was never published counts neither as processed nor as failed.
  EXPECT_EQ(job.Failed, 0);
}

}  // namespace
}  // namespace ondalux::library
