/*
 * Runs discovery, import, rescan, relink and original loading against small real files in a
 * temporary folder and a real catalog database. The fixture registers a source, runs the import as
 * a runner job, waits for it to end and then checks the stored job record, the photos and the
 * links between sources and photos. Rows that the store's methods do not expose are read or
 * altered through a second database connection. Rescan tests depend on order: a first import sets
 * the baseline, the disk or the rows are then changed, and the next import must notice exactly
 * that change. Discovery, relinking, cancellation and path checks are called directly, without the
 * runner.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>

#include "catalog/store.h"
#include "common/util.h"
#include "library/discover.h"
#include "library/fixtures.h"
#include "library/import.h"
#include "library/original.h"
#include "library/runner.h"
#include "test_util.h"

namespace ondalux::library {
namespace {

using catalog::Job;
using catalog::Photo;
using catalog::Root;
using common::Context;
using ondalux::testing::TempDir;
using ondalux::testing::writeJpeg;
namespace fs = std::filesystem;

// Turns a throw into its message, so a test can compare it with EXPECT_EQ. A call that does not
// throw yields "(no error)", which then shows up as a plain mismatch. Something thrown that is not
// a std::exception passes through.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Cuts the base and the slash after it from each path and keeps the order. With base "/t/pics" (7
// characters), "/t/pics/sub/c.jpeg" is cut at index 8 and gives "sub/c.jpeg". The base must have
// no trailing slash and must be a prefix of the paths, because nothing here checks it.
std::vector<std::string> relativeTo(const std::string& base, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.substr(base.size() + 1));
  return out;
}

// Gives each test its own folder, catalog and runner, so sources and photos from one test are
// never seen by another.
class ImportTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Symbolic links in the temporary directory's own path are resolved first, because the tests
    // build expected paths by joining strings and compare them exactly.
    pics = fs::canonical(tmp.path()).string() + "/pics";
    fs::create_directories(pics);
    store = catalog::Store::Open(ctx, tmp / "data");
    runner = std::make_unique<Runner>(store);
  }

  Root source(const std::string& path) { return store->AddRoot(ctx, RecognizePath(path)); }

  // Runs one import to its end. The callback gets its own copies of the roots and the observer and
  // uses the context the runner hands it, not the fixture's. What Start returns serves only for
  // its ID; the state, counts and detail come from the record read back once the runner has moved
  // on from that job.
  Job import(const std::vector<Root>& roots, ImportObserver observer = nullptr) {
    Job job = runner->Start("import", nlohmann::ordered_json(roots),
                            [&, roots, observer](const Context& c, Job& j, const auto& progress) {
                              Import(c, *store, *store, j, progress, roots, observer);
                            });
    return ondalux::testing::finished(*runner, *store, job.ID);
  }

  // Throws common::NoRows when no photo has this path, so a lookup also proves that the photo is
  // recorded.
  Photo at(const std::string& path) { return store->ByPath(ctx, path); }

  // First column of the first row of the query, as an integer. It runs on a separate connection
  // and therefore sees only what the store has committed.
  int64_t count(const std::string& sql) {
    return ondalux::testing::withCatalogFile(*store,
                                             [&](SQLite::Database& db) { return db.execAndGet(sql).getInt64(); });
  }

  // Members are destroyed in reverse order: the runner goes before the fixture's hold on the
  // store, and the folder with the database file goes last.
  TempDir tmp;
  Context ctx;
  std::string pics;
  std::shared_ptr<catalog::Store> store;
  std::unique_ptr<Runner> runner;
};

TEST_F(ImportTest, DiscoverTakesOnlyVisibleSupportedRegularFiles) {
  // The dotted folders, "node_modules" and "__pycache__" each hold a .jpg, so a walk that entered
  // one of them would add a path to the result.
  for (const char* dir : {"sub/deeper", ".hidden", ".git", "node_modules", "__pycache__", "real"})
    fs::create_directories(pics + "/" + dir);
  // The content is a single letter, not a picture: discovery goes by name and file type and leaves
  // decoding to the import.
  for (const char* f : {"b.jpg", "A.PNG", "sub/c.jpeg", "sub/deeper/d.webp", ".hidden.jpg", ".hidden/e.jpg",
                        ".git/f.jpg", "node_modules/g.jpg", "__pycache__/h.jpg", "notes.txt", "noext", "real/r.jpg"})
    std::ofstream(pics + "/" + f) << "x";
  // Neither kind of link may be followed. The photo in "real" must appear once, under its real
  // path, and not again as "linkdir/r.jpg".
  fs::create_symlink(pics + "/b.jpg", pics + "/link.jpg");
  fs::create_directory_symlink(pics + "/real", pics + "/linkdir");
  ::mkfifo((pics + "/pipe.jpg").c_str(), 0600);

  Discovery d = Discover(ctx, source(pics), {}, true);
  // The order is part of the check: capitals sort before small letters, so "A.PNG" comes first. It
  // also shows that the extension is matched whatever its case.
  EXPECT_EQ(relativeTo(pics, d.Paths),
            (std::vector<std::string>{"A.PNG", "b.jpg", "real/r.jpg", "sub/c.jpeg", "sub/deeper/d.webp"}));
  // Entries that are simply not photos do not count as skipped.
  EXPECT_EQ(d.Skipped, 0);
}

TEST_F(ImportTest, DiscoverLeavesOutExportDestinations) {
  fs::create_directories(pics + "/export/inner");
  writeJpeg(pics + "/keep.jpg");
  writeJpeg(pics + "/export/out.jpg");
  writeJpeg(pics + "/export/inner/deep.jpg");
  std::vector<std::string> outputs = {pics + "/export"};

  EXPECT_EQ(relativeTo(pics, Discover(ctx, source(pics), outputs, true).Paths), std::vector<std::string>{"keep.jpg"});
  // A folder source that is an export destination, or lies inside one, gives an empty result and
  // no error. The single file below is treated differently and throws.
  EXPECT_TRUE(Discover(ctx, source(pics + "/export"), outputs, true).Paths.empty());
  EXPECT_TRUE(Discover(ctx, source(pics + "/export/inner"), outputs, true).Paths.empty());

  Root single = RecognizePath(pics + "/export/out.jpg");
  EXPECT_EQ(errorOf([&] { Discover(ctx, single, outputs, true); }), kOutputLocation);
  // A single-file source that is already registered keeps being scanned.
  EXPECT_EQ(Discover(ctx, single, outputs, false).Paths, std::vector<std::string>{single.Path});
}

TEST_F(ImportTest, DiscoverStopsAboveTheScanLimit) {
  // Names are all the walk looks at, so empty files stand in for photos; a memory file system
  // (when there is one) keeps a quarter of a million of them quick to make and remove.
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : tmp.path();
  std::string tmpl = base + "/ondalux-limit-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
  // buffer and why the result is read from the same variable.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string tree = fs::canonical(tmpl).string();
  // A failing ASSERT returns from the test at once; the destructor still removes the tree then,
  // which matters because it may lie outside the fixture's temporary folder.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{tree};
  // The bound is inclusive, so this makes exactly one file more than the limit allows.
  for (size_t i = 0; i <= kMaxScanPhotos; ++i) {
    // Spreads the files over 500 folders: file 1203 goes to folder 203. The first 500 numbers each
    // hit a new folder, so every folder exists before a later file needs it.
    std::string dir = tree + "/" + std::to_string(i % 500);
    if (i < 500) fs::create_directory(dir);
    int fd = ::open((dir + "/" + std::to_string(i) + ".jpg").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Root root = RecognizePath(tree);
  EXPECT_EQ(errorOf([&] { Discover(ctx, root, {}, false); }), kScanTooLarge);
  // One file fewer brings the tree to exactly the limit, which must still be accepted in full.
  fs::remove(tree + "/0/0.jpg");
  EXPECT_EQ(Discover(ctx, root, {}, false).Paths.size(), kMaxScanPhotos);
}

TEST_F(ImportTest, DiscoverFailures) {
  fs::create_directories(pics + "/gone");
  Root moved = source(pics + "/gone");
  fs::remove(pics + "/gone");
  fs::create_directories(pics + "/elsewhere");
  // The registered path exists again, but as a link to another folder. Discovery must report the
  // source as unavailable and not scan whatever the link points to.
  fs::create_directory_symlink(pics + "/elsewhere", pics + "/gone");
  EXPECT_EQ(errorOf([&] { Discover(ctx, moved, {}, false); }), kFolderUnavailable);

  fs::create_directories(pics + "/flat");
  Root flat = source(pics + "/flat");
  fs::remove(pics + "/flat");
  // A regular file now stands where the folder was, which has a message of its own, distinct from
  // a missing folder.
  std::ofstream(pics + "/flat") << "x";
  EXPECT_EQ(errorOf([&] { Discover(ctx, flat, {}, false); }), kNoLongerFolder);

  std::stop_source stop;
  // The stop is requested before the call, so discovery has to notice it by itself and throw, not
  // return an empty or partial list.
  stop.request_stop();
  EXPECT_THROW(Discover(Context(stop.get_token()), source(pics), {}, false), common::Cancelled);
}

TEST_F(ImportTest, ImportRescanAndPresence) {
  fs::create_directories(pics + "/sub");
  writeJpeg(pics + "/a.jpg", 1);
  writeJpeg(pics + "/sub/b.jpg", 2);
  Root root = source(pics);
  // Atomic because the observer can be called from several import workers at once.
  std::atomic<int> observed = 0;
  Job first = import({root}, [&](const Context&, const Photo& p) {
    EXPECT_EQ(p.Status, catalog::photo_status::Ready);
    ++observed;
  });
  EXPECT_EQ(first.State, catalog::job_state::Completed) << first.Detail;
  EXPECT_EQ(first.Total, 2);
  EXPECT_EQ(first.Processed, 2);
  EXPECT_EQ(first.Detail, kInventoryUpdated);
  EXPECT_EQ(observed, 2);
  Photo a = at(pics + "/a.jpg");
  EXPECT_TRUE(a.Present);
  // The expected digest comes from encoding the same picture again, so it relies on the encoder
  // giving identical bytes for identical input.
  EXPECT_EQ(a.Digest, media::SHA(ondalux::testing::jpegBytes(16, 12, 1)));
  EXPECT_EQ(a.Metadata["width"], 16);
  EXPECT_FALSE(store->Thumbnail(ctx, a.ID).empty());
  EXPECT_EQ(count("SELECT count(*) FROM root_photos WHERE relative = 'sub/b.jpg'"), 1);

  fs::remove(pics + "/sub/b.jpg");
  Job again = import({root}, [&](const Context&, const Photo&) { ++observed; });
  EXPECT_EQ(again.State, catalog::job_state::Completed) << again.Detail;
  EXPECT_EQ(observed, 3);  // the unchanged photo is followed up too
  EXPECT_TRUE(at(pics + "/a.jpg").Present);
  Photo b = at(pics + "/sub/b.jpg");
  EXPECT_FALSE(b.Present);
}

// Each link of the source as "relative|present|seen by SCAN", by photo path.
std::map<std::string, std::string> linksOf(catalog::Store& store, const Root& root, const std::string& scan) {
  return ondalux::testing::withCatalogFile(store, [&](SQLite::Database& db) {
    // The comparison with the scan ID is done in SQL and comes back as 1 or 0, so the callers need
    // not know the ID an older scan left in the column.
    SQLite::Statement st(db,
                         "SELECT p.path, rp.relative, rp.present, rp.seen = ? FROM root_photos rp "
                         "JOIN photos p ON p.id = rp.photo_id WHERE rp.root_id = ?");
    st.bind(1, scan);
    st.bind(2, root.ID);
    std::map<std::string, std::string> out;
    while (st.executeStep())
      out[st.getColumn(0).getString()] = st.getColumn(1).getString() + "|" + st.getColumn(2).getString() + "|" +
                                         (st.getColumn(3).getInt() ? "seen" : "old");
    return out;
  });
}

TEST_F(ImportTest, RescanMixesUnchangedMovedNewChangedReturningAndMissingFiles) {
  fs::create_directories(pics + "/sub");
  // Enough unchanged files for runs of them to go out together around the others.
  for (int i = 0; i < 300; ++i)
    ondalux::testing::writeBytes(pics + "/sub/" + std::to_string(i) + ".jpg", ondalux::testing::jpegBytes(8, 8, i % 5));
  // These four files have identical bytes, and the 300 above share five contents between them. The
  // counts below hold only if photos are told apart by path and not merged by digest.
  for (const char* name : {"changed.jpg", "relinked.jpg", "back.jpg", "gone.jpg"}) writeJpeg(pics + "/" + name, 3);
  Root root = source(pics);
  ASSERT_EQ(import({root}).State, catalog::job_state::Completed);

  fs::remove(pics + "/gone.jpg");
  writeJpeg(pics + "/sub/new.jpg", 4);
  struct stat st {};
  ASSERT_EQ(::stat((pics + "/changed.jpg").c_str(), &st), 0);
  // Keeps the access time and moves only the modification time, by 10 seconds. The bytes stay the
  // same, so the time alone marks the file as changed.
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, (pics + "/changed.jpg").c_str(), times, 0), 0);
  ondalux::testing::withCatalogFile(*store, [&](SQLite::Database& db) {
    // A link recorded under another relative path, and one marked missing whose file is back.
    db.exec("UPDATE root_photos SET relative = 'old/relinked.jpg' WHERE relative = 'relinked.jpg'");
    db.exec("UPDATE root_photos SET present = 0 WHERE relative = 'back.jpg'");
  });

  Job rescan = import({root});
  EXPECT_EQ(rescan.State, catalog::job_state::Completed) << rescan.Detail;
  // 300 unchanged files, the changed, relinked and returned ones and the new one make 304. The
  // vanished file is not processed, but its link stays, hence 305 links below.
  EXPECT_EQ(rescan.Processed, 304);
  auto links = linksOf(*store, root, rescan.ID);
  // Checked before the lookups, because operator[] on a map adds an empty entry for a missing path
  // and would alter the size.
  ASSERT_EQ(links.size(), 305u);
  for (int i = 0; i < 300; ++i) {
    std::string rel = "sub/" + std::to_string(i) + ".jpg";
    ASSERT_EQ(links[pics + "/" + rel], rel + "|1|seen");
  }
  EXPECT_EQ(links[pics + "/sub/new.jpg"], "sub/new.jpg|1|seen");
  EXPECT_EQ(links[pics + "/changed.jpg"], "changed.jpg|1|seen");
  EXPECT_EQ(links[pics + "/relinked.jpg"], "relinked.jpg|1|seen");
  EXPECT_EQ(links[pics + "/back.jpg"], "back.jpg|1|seen");
  // The scan never met this file, so its link is marked not present and keeps the ID of the
  // earlier scan.
  EXPECT_EQ(links[pics + "/gone.jpg"], "gone.jpg|0|old");
  // Times are stored in nanoseconds. The stat was taken before the time was moved, so the 10
  // seconds are added here.
  EXPECT_EQ(at(pics + "/changed.jpg").Modified,
            st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec + 10'000'000'000LL);

  // Nothing changed since: every link is seen again and the missing photo stays missing.
  Job again = import({root});
  EXPECT_EQ(again.State, catalog::job_state::Completed) << again.Detail;
  links = linksOf(*store, root, again.ID);
  EXPECT_EQ(std::count_if(links.begin(), links.end(), [](const auto& l) { return l.second.ends_with("|1|seen"); }),
            304);
  EXPECT_EQ(links[pics + "/gone.jpg"], "gone.jpg|0|old");
  EXPECT_FALSE(at(pics + "/gone.jpg").Present);
}

TEST_F(ImportTest, CancelledRescanMarksNothingMissing) {
  for (int i = 0; i < 40; ++i) writeJpeg(pics + "/" + std::to_string(i) + ".jpg", 1 + i % 3);
  Root root = source(pics);
  ASSERT_EQ(import({root}).State, catalog::job_state::Completed);
  fs::remove(pics + "/7.jpg");

  std::stop_source stop;
  Job job;
  // Import is called without the runner here, so the test supplies the job ID. It is the value
  // written to the links as the scan ID, which the query below searches for.
  job.ID = common::newID();
  // The first photo followed up stops the scan; the photos already found keep their new scan id.
  EXPECT_THROW(Import(
                   Context(stop.get_token()), *store, *store, job, [] {}, {root},
                   [&](const Context&, const Photo&) { stop.request_stop(); }),
               common::Cancelled);
  // The file is gone from disk, yet it stays present: a scan that was cut short cannot tell a
  // missing file from one it had not reached.
  EXPECT_TRUE(at(pics + "/7.jpg").Present);
  EXPECT_EQ(count("SELECT count(*) FROM root_photos WHERE present = 0"), 0);
  EXPECT_GE(count("SELECT count(*) FROM root_photos WHERE seen = '" + job.ID + "'"), 1);

  // A complete scan afterwards does mark it.
  EXPECT_EQ(import({root}).State, catalog::job_state::Completed);
  EXPECT_FALSE(at(pics + "/7.jpg").Present);
  EXPECT_EQ(count("SELECT count(*) FROM root_photos WHERE present = 0"), 1);
}

TEST_F(ImportTest, NestedSourcesBothRecordAPhotoChangedOnDisk) {
  fs::create_directories(pics + "/sub");
  writeJpeg(pics + "/a.jpg", 1);
  writeJpeg(pics + "/sub/b.jpg", 2);
  Root outer = source(pics);
  // The inner source lies within the outer one, so "sub/b.jpg" is one photo with two links, each
  // relative to its own source.
  Root inner = source(pics + "/sub");
  ASSERT_EQ(import({outer, inner}).State, catalog::job_state::Completed);

  // The new picture is 20 pixels wide where the old one had 16, so the width checked below proves
  // that the file was decoded again.
  ondalux::testing::writeBytes(pics + "/sub/b.jpg", ondalux::testing::jpegBytes(20, 10, 5));
  Job rescan = import({outer, inner});
  EXPECT_EQ(rescan.State, catalog::job_state::Completed) << rescan.Detail;
  EXPECT_EQ(linksOf(*store, outer, rescan.ID),
            (std::map<std::string, std::string>{{pics + "/a.jpg", "a.jpg|1|seen"},
                                                {pics + "/sub/b.jpg", "sub/b.jpg|1|seen"}}));
  EXPECT_EQ(linksOf(*store, inner, rescan.ID),
            (std::map<std::string, std::string>{{pics + "/sub/b.jpg", "b.jpg|1|seen"}}));
  EXPECT_EQ(at(pics + "/sub/b.jpg").Metadata["width"], 20);
  EXPECT_EQ(count("SELECT count(*) FROM photos"), 2);
}

TEST_F(ImportTest, UnchangedFilesAreNotReadAndTouchedOnesAre) {
  writeJpeg(pics + "/a.jpg", 1);
  Root root = source(pics);
  ASSERT_EQ(import({root}).State, catalog::job_state::Completed);
  Photo before = at(pics + "/a.jpg");
  std::string cat = common::newID();
  // Plants a category, a distance and a vector on the photo. They act as markers: they survive
  // while the file counts as unchanged and must vanish once it is read again.
  ondalux::testing::withCatalogFile(*store, [&](SQLite::Database& db) {
    db.exec("INSERT INTO categories(id, name, name_key, query, position, clip, siglip) VALUES('" + cat +
            "', 'C', 'c', '', 0, 1, 1)");
    db.exec("UPDATE photos SET category_id = '" + cat + "', distance = 0.3, assigned_space = 's'");
    db.exec("INSERT INTO embeddings(photo_id, space, data) VALUES('" + before.ID + "', 's', x'00')");
  });

  // Same size and modification time, other content: recognised as unchanged without reading.
  struct stat st {};
  ASSERT_EQ(::stat((pics + "/a.jpg").c_str(), &st), 0);
  std::string other = ondalux::testing::jpegBytes(16, 12, 1);
  // Flips one bit and keeps the length. The byte lies just before the two-byte end marker of the
  // JPEG, so the file still ends properly.
  other[other.size() - 3] ^= 1;
  ondalux::testing::writeBytes(pics + "/a.jpg", other);
  // Writing the file gave it a new modification time; putting the old one back leaves the content
  // as the sole difference.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (pics + "/a.jpg").c_str(), times, 0), 0);
  ASSERT_EQ(import({root}).State, catalog::job_state::Completed);
  Photo same = at(pics + "/a.jpg");
  // The digest on record no longer matches the bytes on disk, which proves that the file was not
  // opened.
  EXPECT_EQ(same.Digest, before.Digest);
  EXPECT_EQ(same.Category, cat);
  EXPECT_EQ(count("SELECT count(*) FROM embeddings"), 1);

  // A new modification time makes it read again: new digest, automatic category and derived rows gone.
  times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, (pics + "/a.jpg").c_str(), times, 0), 0);
  ASSERT_EQ(import({root}).State, catalog::job_state::Completed);
  Photo reread = at(pics + "/a.jpg");
  EXPECT_EQ(reread.ID, before.ID);
  EXPECT_EQ(reread.Digest, media::SHA(other));
  EXPECT_EQ(reread.Modified, before.Modified + 10'000'000'000LL);
  EXPECT_EQ(reread.Category, "");
  EXPECT_FALSE(reread.Distance.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM embeddings"), 0);
  EXPECT_FALSE(store->Thumbnail(ctx, reread.ID).empty());
}

TEST_F(ImportTest, CorruptPhotoIsRecordedUnreadable) {
  writeJpeg(pics + "/good.jpg", 1);
  // Forty bytes are only the beginning of the JPEG headers, so the name is accepted by discovery
  // and the decoding fails.
  std::string broken = ondalux::testing::jpegBytes(16, 12, 2).substr(0, 40);
  ondalux::testing::writeBytes(pics + "/broken.jpg", broken);
  std::atomic<int> observed = 0;
  Job job = import({source(pics)}, [&](const Context&, const Photo&) { ++observed; });
  EXPECT_EQ(job.State, catalog::job_state::Partial);
  EXPECT_EQ(job.Failed, 1);
  // The observer is called for the readable photo only.
  EXPECT_EQ(observed, 1);
  Photo bad = at(pics + "/broken.jpg");
  EXPECT_EQ(bad.Status, catalog::photo_status::Unreadable);
  EXPECT_FALSE(bad.Problem.empty());
  EXPECT_EQ(job.Detail, "1 photos could not be read; last: " + bad.Problem);
  // Digest and size describe the bytes as found, even when they do not decode. No thumbnail is
  // stored, so asking for one throws.
  EXPECT_EQ(bad.Digest, media::SHA(broken));
  EXPECT_EQ(bad.Size, static_cast<int64_t>(broken.size()));
  EXPECT_THROW(store->Thumbnail(ctx, bad.ID), common::NoRows);
}

TEST_F(ImportTest, ObserverFailureCountsAgainstThePhoto) {
  writeJpeg(pics + "/a.jpg", 1);
  writeJpeg(pics + "/b.jpg", 2);
  Job job = import({source(pics)}, [](const Context&, const Photo& p) {
    if (p.Name == "b.jpg") throw common::Error("could not index b");
  });
  EXPECT_EQ(job.State, catalog::job_state::Partial);
  EXPECT_EQ(job.Failed, 1);
  EXPECT_EQ(job.Detail, "1 photos could not be read; last: could not index b");
  // The photo itself was imported before the observer threw, so the failure changes the job's
  // result but not the photo's presence.
  EXPECT_TRUE(at(pics + "/b.jpg").Present);
}

TEST_F(ImportTest, SourcesThatCannotBeScannedAreCountedAndSkipped) {
  writeJpeg(pics + "/a.jpg");
  fs::create_directories(pics + "/gone");
  Root gone = source(pics + "/gone");
  // Removed only after it was registered, so the failure comes from the scan.
  fs::remove(pics + "/gone");
  Job job = import({source(pics), gone});
  EXPECT_EQ(job.State, catalog::job_state::Partial);
  EXPECT_EQ(job.Failed, 1);
  EXPECT_EQ(job.Processed, 1);
  EXPECT_EQ(job.Detail, std::string("1 photos could not be read; last: ") + kFolderUnavailable);

  Job none = import({gone});
  // With one usable source the job above ends as partial; with none at all it fails and gets its
  // own message in place of a count.
  EXPECT_EQ(none.State, catalog::job_state::Failed);
  EXPECT_EQ(none.Detail, kNoSourceAvailable);
}

// The final detail counts every failure and names the latest one, whichever step it came from;
// while a job runs, the detail is the latest failure itself.
TEST_F(ImportTest, TheFinalDetailCountsTheFailuresAndNamesTheLast) {
  struct Case {
    std::string name;
    std::vector<std::string> broken;  // files that do not decode
    std::string failOn;               // the observer fails on this photo
    bool goneSource = false;          // a second, vanished source listed after the folder
    std::string detail;               // empty: one of several, checked below
    std::string problemOf = "";       // the detail ends with this photo's problem
  };
  const std::string broken = ondalux::testing::jpegBytes(16, 12, 2).substr(0, 40);
  std::vector<Case> cases = {
      {"clean", {}, "", false, "Photo inventory updated"},
      {"observer", {}, "a.jpg", false, "1 photos could not be read; last: could not index a.jpg"},
      {"two corrupt and an observer", {"x.jpg", "y.jpg"}, "a.jpg", false, ""},
      {"gone source", {}, "", true, std::string("1 photos could not be read; last: ") + kFolderUnavailable},
      // Every source is scanned before any photo is read: the photo's failure comes last.
      {"gone source and a corrupt photo", {"x.jpg"}, "", true, "2 photos could not be read; last: ", "x.jpg"},
  };
  for (const auto& c : cases) {
    // The element's offset in the vector serves as folder name, so each case has a fresh folder
    // and earlier photos cannot affect its counts.
    std::string folder = pics + "/" + std::to_string(&c - cases.data());
    fs::create_directories(folder);
    writeJpeg(folder + "/a.jpg", 1);
    for (const auto& name : c.broken) ondalux::testing::writeBytes(folder + "/" + name, broken);
    std::vector<Root> roots = {source(folder)};
    if (c.goneSource) {
      fs::create_directories(folder + "-gone");
      roots.push_back(source(folder + "-gone"));
      fs::remove(folder + "-gone");
    }
    // Capturing the case by reference is fine because import() waits for the job to end. An empty
    // failOn matches no file name, so those cases never throw here.
    Job job = import(roots, [&c](const Context&, const Photo& p) {
      if (p.Name == c.failOn) throw common::Error("could not index " + p.Name);
    });
    // One failure for each corrupt file, one for the observer and one for the vanished source: 2 +
    // 1 + 0 = 3 in the third case, 1 + 0 + 1 = 2 in the last.
    int64_t failures = static_cast<int64_t>(c.broken.size()) + (c.failOn.empty() ? 0 : 1) + (c.goneSource ? 1 : 0);
    EXPECT_EQ(job.Failed, failures) << c.name;
    EXPECT_EQ(job.State, failures == 0 ? catalog::job_state::Completed : catalog::job_state::Partial) << c.name;
    if (!c.problemOf.empty()) {
      EXPECT_EQ(job.Detail, c.detail + at(folder + "/" + c.problemOf).Problem) << c.name;
    } else if (!c.detail.empty()) {
      EXPECT_EQ(job.Detail, c.detail) << c.name;
    } else {
      // Three workers finish in any order: the last message is one of the three.
      const std::string head = "3 photos could not be read; last: ";
      // rfind with position 0 tests for a prefix. It has to be an ASSERT, since the substr below
      // would throw on a detail shorter than the prefix.
      ASSERT_EQ(job.Detail.rfind(head, 0), 0u) << job.Detail;
      std::string last = job.Detail.substr(head.size());
      EXPECT_TRUE(last == "could not index a.jpg" || last == at(folder + "/x.jpg").Problem ||
                  last == at(folder + "/y.jpg").Problem)
          << last;
    }
  }
}

// Root reads every folder, so the unreadable folder is made real for an unprivileged user in a
// child process; the child reports what it saw through a file.
TEST_F(ImportTest, UnreadableSubfolderGivesPartialAndMarksNothingMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  fs::create_directories(pics + "/open");
  fs::create_directories(pics + "/locked");
  writeJpeg(pics + "/open/a.jpg", 1);
  writeJpeg(pics + "/locked/b.jpg", 2);
  std::string work = fs::canonical(tmp.path()).string() + "/child";
  fs::create_directories(work);
  // The unprivileged child must be able to pass through the temporary folder, read the photos and
  // write its own catalog and report.
  for (const auto& p : {tmp.path(), pics, pics + "/open", pics + "/locked", work}) fs::permissions(p, fs::perms::all);
  std::string report = work + "/report.json";
  // Owned by the unprivileged user so that the child may lock it.
  ASSERT_EQ(::chown((pics + "/locked").c_str(), 65534, 65534), 0);

  // The child opens a catalog and a runner of its own: threads do not survive a fork, and SQLite
  // connections must not be used across one.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit on every path, so the parent alone runs the fixture's
    // teardown and the test framework's reporting. Code 90 means that switching the user failed,
    // 91 that something threw.
    int code = 0;
    try {
      // The group has to be changed first; once the user ID is given up, the process may no longer
      // change its group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
      auto s = catalog::Store::Open(Context(), work + "/data");
      Runner r(s);
      Root root = s->AddRoot(Context(), RecognizePath(pics));
      auto run = [&] {
        Job j = r.Start("import", "[]", [&](const Context& c, Job& job, const auto& progress) {
          Import(c, *s, *s, job, progress, {root}, nullptr);
        });
        return ondalux::testing::finished(r, *s, j.ID);
      };
      Job full = run();  // while readable: both photos found
      ::chmod((pics + "/locked").c_str(), 0);
      Job partial = run();
      ::chmod((pics + "/locked").c_str(), 0777);
      nlohmann::ordered_json out = {{"full", full.State},
                                    {"partial", partial.State},
                                    {"failed", partial.Failed},
                                    {"a", s->ByPath(Context(), pics + "/open/a.jpg").Present},
                                    {"b", s->ByPath(Context(), pics + "/locked/b.jpg").Present}};
      // The temporary stream is closed at the end of this statement, so the report is complete on
      // disk before _exit, which flushes nothing.
      std::ofstream(report) << out.dump();
      r.Close();
      s->Close();
    } catch (...) {
      code = 91;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code is meaningful only if the child ended normally and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto got = nlohmann::ordered_json::parse(std::ifstream(report));
  EXPECT_EQ(got["full"].get<std::string>(), catalog::job_state::Completed) << got.dump();
  EXPECT_EQ(got["partial"].get<std::string>(), catalog::job_state::Partial);
  EXPECT_EQ(got["failed"], 1);
  EXPECT_EQ(got["a"], true);
  EXPECT_EQ(got["b"], true);  // skipped, so not marked missing
}

TEST_F(ImportTest, RelinkVerifiesEveryPhotoFirst) {
  fs::create_directories(pics + "/old/sub");
  writeJpeg(pics + "/old/a.jpg", 1);
  writeJpeg(pics + "/old/sub/b \"q\".jpg", 2);
  Root root = source(pics + "/old");
  ASSERT_EQ(import({root}).State, catalog::job_state::Completed);
  fs::copy(pics + "/old", pics + "/bad", fs::copy_options::recursive);
  fs::copy(pics + "/old", pics + "/good", fs::copy_options::recursive);
  std::string changed = ondalux::testing::jpegBytes(16, 12, 2);
  // One flipped bit in the middle keeps the file size the same, so a check of names and sizes
  // alone would miss the difference.
  changed[changed.size() / 2] ^= 1;
  ondalux::testing::writeBytes(pics + "/bad/sub/b \"q\".jpg", changed);
  writeJpeg(pics + "/single.jpg");

  struct Case {
    std::string id, path, want;
  };
  // Three ways to be refused: a copy with one altered photo, a file offered for a folder source,
  // and an ID that was never registered although its replacement folder is good.
  for (const Case& c :
       {Case{root.ID, pics + "/bad", "could not verify \"sub/b \\\"q\\\".jpg\" in the replacement source"},
        Case{root.ID, pics + "/single.jpg", kSameType}, Case{common::newID(), pics + "/good", kNotRegistered}}) {
    EXPECT_EQ(errorOf([&] { Relink(ctx, *store, c.id, c.path); }), c.want);
  }
  // The lookup would throw if one of the refused attempts had changed the path.
  EXPECT_EQ(at(pics + "/old/a.jpg").ID.size(), 36u);  // nothing moved

  Photo a = at(pics + "/old/a.jpg");
  Relink(ctx, *store, root.ID, pics + "/good");
  // The photo is fetched by its old ID: relinking changes the path and keeps the identity. The old
  // path no longer finds anything.
  EXPECT_EQ(store->GetPhoto(ctx, a.ID).Path, pics + "/good/a.jpg");
  EXPECT_EQ(store->Roots(ctx)[0].Path, pics + "/good");
  EXPECT_THROW(at(pics + "/old/a.jpg"), common::NoRows);
}

// File names are bytes: a folder and photos named with bytes that are not UTF-8 import, rescan
// and relink like any other and keep their exact names.
TEST_F(ImportTest, NamesThatAreNotUTF8) {
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this name cannot be mistaken for text.
  const std::string odd = "\xff\xfe";
  std::string folder = pics + "/" + odd;
  fs::create_directories(folder);
  writeJpeg(folder + "/" + odd + ".jpg", 1);
  writeJpeg(folder + "/plain.jpg", 2);
  writeJpeg(pics + "/" + odd + ".jpg", 3);
  Root dir = source(folder);
  Root file = source(pics + "/" + odd + ".jpg");
  Job first = import({dir, file});
  EXPECT_EQ(first.State, catalog::job_state::Completed) << first.Detail;
  EXPECT_EQ(first.Processed, 3);
  Photo p = at(folder + "/" + odd + ".jpg");
  EXPECT_EQ(p.Name, odd + ".jpg");
  EXPECT_EQ(at(pics + "/" + odd + ".jpg").Name, odd + ".jpg");
  EXPECT_EQ(linksOf(*store, dir, first.ID)[p.Path], odd + ".jpg|1|seen");

  // A changed file is read again, an unchanged one only touched.
  writeJpeg(p.Path, 4);
  // Pushes the time forward by a second, so the change is noticed even if the rewrite left the
  // same size and fell within one tick of the file system's clock.
  fs::last_write_time(p.Path, fs::last_write_time(p.Path) + std::chrono::seconds(1));
  Job again = import({dir, file});
  EXPECT_EQ(again.State, catalog::job_state::Completed) << again.Detail;
  EXPECT_EQ(store->GetPhoto(ctx, p.ID).Digest, media::SHA(ondalux::testing::jpegBytes(16, 12, 4)));
  EXPECT_EQ(linksOf(*store, dir, again.ID)[folder + "/plain.jpg"], "plain.jpg|1|seen");

  // Both copies are taken after the rescan, so they match the digests now on record until one
  // photo in the first copy is rewritten.
  std::string bad = pics + "/bad" + odd, moved = pics + "/moved" + odd;
  fs::copy(folder, bad, fs::copy_options::recursive);
  fs::copy(folder, moved, fs::copy_options::recursive);
  writeJpeg(bad + "/" + odd + ".jpg", 9);
  EXPECT_EQ(errorOf([&] { Relink(ctx, *store, dir.ID, bad); }),
            "could not verify \"\\xff\\xfe.jpg\" in the replacement source");
  Relink(ctx, *store, dir.ID, moved);
  EXPECT_EQ(store->GetPhoto(ctx, p.ID).Path, moved + "/" + odd + ".jpg");
  // Relink updated the catalog, not this local copy of the source, so the new path is set by hand
  // before the copy is passed to the import.
  dir.Path = moved;
  Job rescan = import({dir, file});
  EXPECT_EQ(rescan.State, catalog::job_state::Completed) << rescan.Detail;
  EXPECT_EQ(linksOf(*store, dir, rescan.ID)[moved + "/" + odd + ".jpg"], odd + ".jpg|1|seen");
}

TEST_F(ImportTest, OriginalRequiresTheRecordedDigest) {
  writeJpeg(pics + "/a.jpg", 1, 40, 20);
  ASSERT_EQ(import({source(pics)}).State, catalog::job_state::Completed);
  Photo a = at(pics + "/a.jpg");
  media::Decoded d = Original(ctx, a);
  EXPECT_EQ(d.Metadata.Width, 40);
  // The dimensions stay at 40 x 20 and only the colours differ. The record in "a" still carries
  // the old digest, so the original is refused.
  writeJpeg(pics + "/a.jpg", 9, 40, 20);
  EXPECT_EQ(errorOf([&] { Original(ctx, a); }), kOriginalChanged);
}

TEST_F(ImportTest, RelativePathMustStayInsideTheSource) {
  writeJpeg(pics + "/a.jpg");
  // Registered with a trailing slash, which must not upset the check of what lies inside the
  // source.
  Root root = source(pics + "/");
  fs::create_directories(tmp / "other");
  // Calls importOne directly with a path that discovery would not produce for this source.
  EXPECT_EQ(errorOf([&] { importOne(ctx, *store, root, fs::canonical(tmp.path()).string() + "/other/x.jpg", "s"); }),
            kInvalidSourceLocation);
  // This path leads to a real photo inside the source, but it gets there through "..", and that is
  // enough to refuse it.
  EXPECT_EQ(errorOf([&] { importOne(ctx, *store, root, pics + "/../pics/a.jpg", "s"); }), kInvalidSourceLocation);
}

TEST(QuotedTest, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in, want;
  };
  // Quotes, backslashes, tabs and newlines get short escapes, and other control bytes become \x
  // and two hex digits. A lone 0xC3 starts a two-byte character that the dot does not complete, so
  // it is escaped as a byte, while the complete "é" in the last case stays as it is.
  for (const Case& c : {Case{"a.jpg", "\"a.jpg\""}, Case{"x\"y\\z", "\"x\\\"y\\\\z\""}, Case{"t\tn\n", "\"t\\tn\\n\""},
                        Case{std::string("\x01", 1), "\"\\x01\""}, Case{"\xff\xfe.jpg", "\"\\xff\\xfe.jpg\""},
                        Case{"\xc3.jpg", "\"\\xc3.jpg\""}, Case{"été.jpg", "\"été.jpg\""}})
    EXPECT_EQ(quoted(c.in), c.want);
}

}  // namespace
}  // namespace ondalux::library
