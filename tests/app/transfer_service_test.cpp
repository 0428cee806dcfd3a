/*
 * Runs backup, export and import of a library by operation name, with the user's file choices
 * scripted ahead. The dialog answers have to be queued before a call, because an operation takes
 * one entry per dialog, in order. The tests then check the returned value, the dialogs asked and
 * what is left on disk. The last test needs no fixture: it forks a process that imports, kills it
 * during a write to the database log and compares the catalog's counts from before and after.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <future>
#include <random>

#include "app/services.h"
#include "catalog/transfer.h"
#include "common/files.h"
#include "common/util.h"
#include "fixture.h"
#include "library/fixtures.h"

namespace ondalux::app {
namespace {

using nlohmann::json;
using testing::LibraryFixture;
using testing::TempDir;
namespace fs = std::filesystem;

json call(LibraryFixture& f, const std::string& op) {
  return f.lib.operations().call(common::Context(), op, json::array());
}

std::string errorOf(LibraryFixture& f, const std::string& op) {
  return testing::errorOf([&] { call(f, op); });
}

// A JPEG of random pixels: large for its size, as photographs are.
std::string noiseJPEG(int side, unsigned seed) {
  std::mt19937 random(seed);
  // The cast comes first so that the product is computed in size_t: side 900 gives 900 * 900 * 3 =
  // 2,430,000 bytes.
  std::vector<unsigned char> rgb(static_cast<size_t>(side) * side * 3);
  for (auto& v : rgb) v = static_cast<unsigned char>(random());
  return testing::rgbJpeg(rgb, side, side);
}

// Categories, examples, photos and sources of the catalog.
std::array<int64_t, 4> counts(catalog::Store& store) {
  common::Context ctx;
  std::array<int64_t, 4> out{};
  auto categories = store.Categories(ctx);
  out[0] = static_cast<int64_t>(categories.size());
  for (const auto& c : categories) out[1] += static_cast<int64_t>(c.Examples.size());
  out[2] = store.Stats(ctx).Total;
  out[3] = static_cast<int64_t>(store.Roots(ctx).size());
  return out;
}

TEST(TransferService, ExportedLibraryImportsIntoAnotherCatalog) {
  LibraryFixture source, target;
  source.lib.ServiceStartup();
  target.lib.ServiceStartup();
  fs::create_directories(source.files / "pics/sub");
  testing::writeJpeg(source.files / "pics/a.jpg", 5);
  testing::writeJpeg(source.files / "pics/sub/b.jpg", 9);
  source.dialogs.answers = {{source.files / "pics"}};
  // The import goes on as a job after the call returns. The loop below waits for it, since an
  // export is refused while a job runs.
  call(source, "ChooseFolder");
  while (source.lib.jobRunner().Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string archive = source.files / "library.json";
  // One answer for each dialog: the parent folder of the originals, then the file to write.
  source.dialogs.answers = {{source.files.path()}, {archive}};
  call(source, "ExportLibrary");
  EXPECT_EQ(source.dialogs.asked[1].Title, "Choose the common parent folder for original files");
  EXPECT_EQ(source.dialogs.asked[2].Title, "Save Ondalux library archive");
  EXPECT_EQ(source.dialogs.asked[2].DefaultName, "ondalux-library.json");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file is never replaced.
  source.dialogs.answers = {{source.files.path()}, {archive}};
  std::string before = common::smallFile(archive, 1 << 20);
  EXPECT_NE(errorOf(source, "ExportLibrary"), "");
  EXPECT_EQ(common::smallFile(archive, 1 << 20), before);

  // The target gets the source's own folder as parent, so both photos are found there and none is
  // missing.
  target.dialogs.answers = {{archive}, {source.files.path()}};
  json result = call(target, "ImportLibrary");
  EXPECT_EQ(result, json::parse(R"({"photos":2,"missing":0,"unresolved":null})"));
  EXPECT_EQ(target.dialogs.asked[0].Title, "Choose an Ondalux library archive");
  EXPECT_EQ(target.dialogs.asked[0].Filters.at(0).Patterns, std::vector<std::string>{"*.json"});
  EXPECT_EQ(target.dialogs.asked[1].Title, "Locate the parent folder of the transferred photos");
  EXPECT_EQ(call(target, "Stats")["total"], 2);
}

// The page names the file it wrote, so each operation answers its path, and nothing when a
// dialog was cancelled; a cancelled dialog writes nothing.
TEST(TransferService, BackupAndExportAnswerThePathTheyWroteOrNothing) {
  LibraryFixture f;
  f.lib.ServiceStartup();
  const std::string backup = f.files / "copy.sqlite3";
  const std::string archive = f.files / "library.json";
  // An empty inner list is a cancelled dialog, and a null result means that the operation wrote
  // nothing.
  struct Case {
    const char* op;
    std::deque<std::vector<std::string>> answers;
    json result;
  };
  for (const Case& c : {
           Case{"Backup", {{}}, json()},
           Case{"Backup", {{backup}}, json(backup)},
           Case{"ExportLibrary", {{}}, json()},
           Case{"ExportLibrary", {{f.files.path()}, {}}, json()},
           Case{"ExportLibrary", {{f.files.path()}, {archive}}, json(archive)},
       }) {
    f.dialogs.answers = c.answers;
    EXPECT_EQ(call(f, c.op), c.result) << c.op << " " << c.answers.size();
    if (!c.result.is_null()) {
      EXPECT_TRUE(fs::is_regular_file(c.result.get<std::string>()));
    }
  }
  // Only copy.sqlite3 and library.json may exist, so the three cancelled cases left nothing, not
  // even a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.files.path()), {}), 2);
}

TEST(TransferService, ImportRefusalsAndCancellations) {
  LibraryFixture f;
  f.lib.ServiceStartup();
  ASSERT_EQ(::mkfifo((f.files / "pipe.json").c_str(), 0600), 0);
  common::writeNewFile(f.files / "ok.json", R"({"schema":1})");
  common::writeNewFile(f.files / "file.txt", "x");
  // A cancelled import and an import of an archive without photos answer the same, so this value
  // serves both.
  const json empty = json::parse(R"({"photos":0,"missing":0,"unresolved":null})");

  f.dialogs.answers = {};
  EXPECT_EQ(call(f, "ImportLibrary"), empty);
  f.dialogs.answers = {{f.files / "ok.json"}};
  EXPECT_EQ(call(f, "ImportLibrary"), empty);
  f.dialogs.answers = {{f.files / "ok.json"}, {f.files / "file.txt"}};
  EXPECT_EQ(errorOf(f, "ImportLibrary"), "choose a parent folder");
  // A named pipe is refused at once instead of waiting for a writer.
  f.dialogs.answers = {{f.files / "pipe.json"}, {f.files.path()}};
  EXPECT_EQ(errorOf(f, "ImportLibrary"), "unsupported archive file");
  // A single answer is enough: the folder is refused before a missing save path could count as a
  // cancellation.
  f.dialogs.answers = {{f.files / "file.txt"}};
  EXPECT_EQ(errorOf(f, "ExportLibrary"), "choose a parent folder");
  f.dialogs.answers = {{f.files / "ok.json"}, {f.files.path()}};
  EXPECT_EQ(call(f, "ImportLibrary"), empty);

  // While a job runs, neither is done.
  std::promise<void> release;
  // A shared_future can be copied and waited on through a const copy, so the job's lambda holds
  // its own; a plain future could only be moved.
  std::shared_future<void> released = release.get_future().share();
  f.lib.jobRunner().Start(
      "import", json::object(),
      [released](const common::Context&, catalog::Job&, const std::function<void()>&) { released.wait(); });
  f.dialogs.answers = {{f.files / "ok.json"}, {f.files.path()}};
  EXPECT_EQ(errorOf(f, "ImportLibrary"), "finish or cancel the current job first");
  f.dialogs.answers = {{f.files.path()}, {f.files / "new.json"}};
  EXPECT_EQ(errorOf(f, "ExportLibrary"), "finish or cancel the current job first");
  EXPECT_FALSE(fs::exists(f.files / "new.json"));
  // Lets the job's wait return, so that the job is free to end when f is destroyed.
  release.set_value();
}

// The order matters: the watch exists before the fork, the child reports over a pipe that start-up
// is over, and only then are the old events dropped. The next log write marks the moment to kill.
TEST(TransferService, KilledImportLeavesTheCatalogAsItWas) {
  TempDir data, files;
  // Enough example bytes that the catalog's cache spills into the log before the commit, so
  // the first write to the log comes from inside the import's transaction.
  catalog::Transfer t;
  std::string image = noiseJPEG(900, 1);
  for (int c = 0; c < 3; ++c) {
    catalog::TransferCategory cat;
    cat.ID = common::newID();
    cat.Name = "Imported " + std::to_string(c);
    cat.Query = "q";
    cat.CLIP = 1;
    cat.SigLIP = 1;
    for (int i = 0; i < 10; ++i) cat.Images.push_back(catalog::TransferExample{"e.jpg", image});
    t.Categories.push_back(cat);
  }
  for (int i = 0; i < 200; ++i) {
    catalog::TransferPhoto p;
    p.ID = common::newID();
    p.Name = "p.jpg";
    t.Photos.push_back(p);
  }
  common::writeNewFile(files / "archive.json", catalog::encodeTransfer(t));
  std::array<int64_t, 4> before{};
  {
    // Opened and closed before the fork: an SQLite connection must not be carried into a child
    // process.
    auto store = catalog::Store::Open(common::Context(), data.path());
    before = counts(*store);
    store->Close();
  }

  // Non-blocking, so that draining the queue below ends with an error once it is empty instead of
  // waiting.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, data.path().c_str(), IN_MODIFY), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // The child ends with _exit, which skips the exit handlers and buffered output inherited from
  // the test process. Codes 2, 3 and 4 mean a failed pipe write, a failed import and an import
  // that finished; the status message below shows them.
  if (child == 0) {
    testing::ScriptedDialogs dialogs;
    testing::RecordedEvents events;
    app::Library lib(dialogs, events, data.path(), common::Environment::current());
    lib.ServiceStartup();
    dialogs.answers = {{files / "archive.json"}, {files.path()}};
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    try {
      lib.operations().call(common::Context(), "ImportLibrary", json::array());
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(4);  // finished before it was killed: the test's premise failed
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Start-up's own writes are behind us; the import reads every example and photo before it
  // writes, so the next write to the log is the import's.
  char buf[4096];
  while (::read(watch, buf, sizeof buf) > 0) {
  }
  bool inTransaction = false;
  while (!inTransaction) {
    pollfd pfd{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, -1), 1);
    ssize_t n = ::read(watch, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    ASSERT_GT(n, 0);
    // One read can return several events of different length: a fixed header, then len bytes of
    // name, padding included. Stepping by the header size alone would land inside a name.
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // len is 0 for an event on the folder itself, which has no name to read.
      if (ev->len && std::string(ev->name) == "library.sqlite3-wal") inTransaction = true;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::kill(child, SIGKILL);
  // SIGKILL can't be handled, so the child runs no rollback. Waiting for it also ensures that its
  // file locks are gone before the catalog is reopened.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(watch);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before the kill, status " << WEXITSTATUS(status);

  // Opening lets SQLite recover from the log, where frames without a commit are ignored.
  auto store = catalog::Store::Open(common::Context(), data.path());
  EXPECT_EQ(counts(*store), before);
  store->Close();
}

}  // namespace
}  // namespace ondalux::app
