/*
 * Drives the service's model operations end to end: installing packs from a ZIP or a download,
 * switching and removing them, the check at start-up, indexing photos and managing publisher keys.
 * ModelTest owns the library and gives it a test runtime and a scripted disk size;
 * DownloadModelTest adds a local HTTPS server with one release. A test calls an operation by name,
 * waits for the job it starts, then compares the job, the status, the models folder and the stored
 * settings. Changes are refused while a job runs, so the tests wait for a job or cancel it before
 * the next change.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/services.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/util.h"
#include "fakes.h"
#include "service_fixture.h"
#include "media/media.h"
#include "vision/https.h"
#include "vision/signing.h"
#include "vision/tls_server.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ondalux::testing::HttpRequest;
using ondalux::testing::lengthHeader;
using ondalux::testing::responseHead;
using ondalux::testing::ResponseWriter;
using ondalux::testing::writeBytes;

using ondalux::testing::kPacks;
using ondalux::testing::readAll;
using ondalux::testing::solidJpeg;
// An upper bound, not a delay: it limits polls and future waits, which end as soon as their
// condition holds. It is generous so that a slow machine does not fail a test.
constexpr auto kPatience = std::chrono::seconds(60);

// Lists the names directly inside DIR, hidden ones such as ".download-….part" included. The error
// code keeps a missing folder from throwing, so a models folder that was never created reads as an
// empty set.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A certificate authority made for this test run, and a client that trusts it alone.
struct TestAuthority {
  // Members are built before this body runs, dir ahead of https because https takes its path from
  // dir. The certificates are therefore made after both exist; keep that declaration order.
  TestAuthority() { ondalux::testing::makeTestCertificates(dir.path()); }
  ondalux::testing::TempDir dir;
  vision::CurlHttps https{dir.path() + "/ca.pem"};
};

// Built on first use and then shared by the whole test process, so the certificates are made once.
// The static lifetime also lets a library keep a pointer to its client for as long as it likes.
TestAuthority& authority() {
  static TestAuthority a;
  return a;
}

// The model download server of these tests: a real HTTPS server on 127.0.0.1 with a certificate
// of the test's authority. It serves ARCHIVE as a good server does unless a test scripts
// another answer.
class PackServer {
public:
  // The handler captures this, so the object must stay where it is while the server runs. The
  // archive is stored first and never changes afterwards, which is why answer() can read it
  // without the lock.
  explicit PackServer(std::string archive)
      : archive(std::move(archive)),
        server_(authority().dir.path(), [this](const HttpRequest& r, ResponseWriter& w) { answer(r, w); }) {}

  // The port is asked of the running server, so the text can be made only after construction; it
  // goes into the library's Host setting as it is.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<HttpRequest> seen() { return server_.seen(); }
  /// Answers the following requests with FN; an empty FN serves the archive well again.
  void script(ondalux::testing::HttpHandler fn) {
    // Tests replace the handler from their own thread while the server's thread may be reading it.
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }

  const std::string archive;

private:
  // Copies the handler under the lock and runs the copy outside it. A handler may block for long,
  // as in the cancel test; were the lock held meanwhile, script() would block with it. The copy
  // also keeps a running handler alive when script() replaces fn_.
  void answer(const HttpRequest& r, ResponseWriter& w) {
    ondalux::testing::HttpHandler fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    // With no script the request goes to the well-behaved server, which the resume tests rely on
    // to continue from the offset in the Range header.
    if (fn) return fn(r, w);
    ondalux::testing::serveArchive(r, w, archive);
  }

  std::mutex mu_;
  ondalux::testing::HttpHandler fn_;
  ondalux::testing::TlsServer server_;  // last: its thread calls answer()
};

// The whole archive announced, then the connection closed after its first N bytes.
ondalux::testing::HttpHandler hangUpAfter(const std::string& archive, size_t n) {
  // The archive is captured by reference and must outlive the handler; callers pass the server's
  // own member. The announced length is that of the whole archive, so the client can tell that the
  // N bytes it got are not all.
  return [&archive, n](const HttpRequest&, ResponseWriter& w) {
    w.write(responseHead(200, lengthHeader(archive.size())) + archive.substr(0, n));
  };
}

// Replaces the measurement of free disk space, so that a test can fill the disk or empty it
// without touching the real one. The path asked about is ignored.
class FixedSpace : public vision::FreeSpace {
public:
  uint64_t Available(const std::string&) const override { return bytes; }
  // Atomic because a test changes it from its own thread while jobs read it from theirs. The start
  // value is 2^40 bytes, 1 TiB, far more than the generated packs need.
  std::atomic<uint64_t> bytes{uint64_t(1) << 40};
};

// The fixture for all tests with a model: a library on temporary folders, a folder for pictures
// and the job of the last start-up check. The service is already running when a test body begins.
class ModelTest : public ::testing::Test, public ondalux::testing::ServiceCalls {
protected:
  // The runtime and the space measure are set before start(), because a start may already check
  // and open a remembered pack.
  void SetUp() override {
    f.lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    f.lib.models().Space = &space;
    start();
    pics = fs::canonical(f.files.path()).string();
  }

  // Makes SERVER the download server and RELEASES the release table, as a build's settings do.
  void downloadFrom(PackServer& server, std::map<std::string, vision::DownloadSpec> releases) {
    // Changes settings of a library that is already running; they are in place before the first
    // DownloadModel call. The client is passed by pointer and belongs to authority(), which
    // outlives the fixture.
    f.lib.models().Host = server.host();
    f.lib.models().Releases = std::move(releases);
    f.lib.models().Https = &authority().https;
  }

  // Starts the service and waits for the check of a remembered pack, if one runs.
  void start() {
    // The check of a remembered pack runs as a job, so its ID is the running one right after
    // start-up. Waiting for it here keeps later calls from being refused because a job is running.
    // With no running job, startup is left as it was.
    f.lib.ServiceStartup();
    std::string id = f.lib.jobRunner().RunningID();
    if (!id.empty()) startup = ondalux::testing::finished(f.lib.jobRunner(), f.lib.store(), id);
  }

  // Stops and starts the same Library object, so its settings and the data folder carry over.
  // startup is cleared in between; otherwise a start without a check would still show the job of
  // the previous one.
  void restart() {
    f.lib.ServiceShutdown();
    startup.reset();
    start();
  }

  ondalux::testing::LibraryFixture& fixture() override { return f; }

  // The folder on disk that holds the installed packs and partial downloads, not to be confused
  // with f.lib.models(), the settings object.
  std::string models() const { return f.data.path() + "/models"; }

  // Writes the same solid-colour picture under each name and imports the folder. The ASSERT leaves
  // only this helper, not the test that called it, so a failed import is reported but the test
  // body goes on.
  void importPhotos(const std::vector<std::string>& names, unsigned char r = 200, unsigned char g = 30,
                    unsigned char b = 30) {
    for (const auto& n : names) writeBytes(pics + "/" + n, solidJpeg(r, g, b));
    Job job = importFolder(pics);
    ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  }

  // The returned pointer shares ownership, so a test can hold an encoder beyond a switch or a
  // removal and see that it was closed. Null when no model is active.
  std::shared_ptr<vision::Encoder> activeEncoder() { return f.lib.model().encoder(); }

  // Counts the photos that have a vector in the active pack's space. Vectors belong to a space, so
  // the figure depends on which pack is active at the time of the call.
  int64_t indexed() {
    return f.lib.store().IndexCoverage(common::Context(), f.lib.model().current().Pack.Space).second;
  }

  // Declared before f so that it is destroyed after it: the library holds a pointer to this
  // object.
  FixedSpace space;
  ondalux::testing::LibraryFixture f;
  std::string pics;
  std::optional<Job> startup;
};

TEST_F(ModelTest, ImportInstallsAndActivatesAPackAndTheStatusDescribesIt) {
  Json before = call("Models");
  EXPECT_EQ(before["active"], "");
  EXPECT_EQ(before["pack"], "");
  EXPECT_EQ(before["configured"], true);
  EXPECT_EQ(before["installed"], Json::array());
  EXPECT_EQ(before["downloadable"], Json::array());
  EXPECT_EQ(before["downloads"], Json::object());
  ASSERT_EQ(before["models"].size(), 2u);
  EXPECT_EQ(before["models"][0]["id"], "clip");

  // No answer was queued for the dialog, which counts as a cancel: the call returns null and, as
  // checked below, no job is recorded. The dialog itself is still logged, so its title and filter
  // can be compared.
  EXPECT_EQ(call("ImportModel"), Json());  // the dialog was cancelled
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].Title, "Install an Ondalux model ZIP");
  EXPECT_EQ(f.dialogs.asked[0].Kind, DialogKind::Open);
  ASSERT_EQ(f.dialogs.asked[0].Filters.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].Filters[0].Name, "Model packs");
  EXPECT_EQ(f.dialogs.asked[0].Filters[0].Patterns, std::vector<std::string>{"*.zip"});
  EXPECT_TRUE(call("Jobs").empty());

  // Imported before the pack is installed, so the two photos are ready but have no vectors. That
  // is what makes the counts below 2 and 0.
  importPhotos({"a.jpg", "b.jpg"});
  Job job = installArchive(kPacks + "/clip.zip");
  EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(job.Kind, "model");
  EXPECT_EQ(job.Target, "\"\"");
  Json status = call("Models");
  EXPECT_EQ(status["active"], "clip");
  ASSERT_EQ(status["pack"].get<std::string>().size(), 64u);
  ASSERT_EQ(status["installed"].size(), 1u);
  EXPECT_EQ(status["installed"][0]["id"], status["pack"]);
  EXPECT_EQ(status["installed"][0]["kind"], "clip");
  // The reported size covers the pack's content but not its manifest and signature, so the
  // expected sum leaves those two files out.
  int64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(models() + "/" + status["pack"].get<std::string>()))
    if (e.path().filename() != "manifest.json" && e.path().filename() != "manifest.sig") bytes += fs::file_size(e);
  EXPECT_EQ(status["installed"][0]["bytes"], bytes);
  EXPECT_EQ(status["ready"], 2);
  EXPECT_EQ(status["indexed"], 0);  // installing does not index
  // The catalog remembers the active pack under this setting; the next start reads it to know
  // which pack to check.
  EXPECT_EQ(f.lib.store().Get(common::Context(), "model"), status["pack"]);
}

// The second pack takes over only once it is open; the first one's encoder is closed then.
TEST_F(ModelTest, SwitchingPacksClosesThePreviousEncoderOnlyAfterTheNewOneOpened) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  // Held across the switch: without this reference the old encoder might be destroyed, and its
  // closed state could not be observed.
  auto first = activeEncoder();
  std::string clipPack = call("Models")["pack"];

  ASSERT_EQ(installArchive(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  Json status = call("Models");
  EXPECT_EQ(status["active"], "siglip2");
  // A caller that still holds the old encoder gets an error from it, not an answer in the wrong
  // vector space.
  EXPECT_THROW(first->Text(common::Context(), "red"), common::Error);
  EXPECT_NE(activeEncoder(), first);
  std::string siglipPack = status["pack"];

  // A pack damaged since it was installed fails its check and the active model stays.
  auto second = activeEncoder();
  // Cutting the file to 10 bytes leaves the manifest and its signature intact, so the failure must
  // come from comparing the file with what the manifest says about it.
  fs::resize_file(models() + "/" + clipPack + "/image.onnx", 10);
  Job bad = wait(call("UseModel", Json::array({clipPack})));
  EXPECT_EQ(bad.State, catalog::job_state::Failed);
  EXPECT_EQ(bad.Detail, "image.onnx: model checksum or size does not match");
  // The check fails before anything is swapped: the status, the encoder object and the remembered
  // pack are all those of siglip2, and the encoder still works.
  EXPECT_EQ(call("Models")["pack"], siglipPack);
  EXPECT_EQ(activeEncoder(), second);
  EXPECT_NO_THROW(second->Text(common::Context(), "red"));
  EXPECT_EQ(f.lib.store().Get(common::Context(), "model"), siglipPack);
}

// Whichever way a model becomes active, its job ends naming it, not with the step before.
TEST_F(ModelTest, EveryModelJobThatSucceedsEndsNamingTheReadyModel) {
  const std::string clip = "Model ready: CLIP ViT-L/14 DataComp.XL";
  const std::string siglip = "Model ready: SigLIP 2 SO400M/14";
  Job first = installArchive(kPacks + "/clip.zip");
  std::string clipPack = call("Models")["pack"];
  Job second = installArchive(kPacks + "/siglip2.zip");
  std::string siglipPack = call("Models")["pack"];
  Job used = wait(call("UseModel", Json::array({clipPack})));
  // The UseModel call just before made CLIP the remembered pack, so this start checks CLIP and its
  // job must name that model, not the one installed last.
  restart();
  ASSERT_TRUE(startup.has_value());
  Job usedAgain = wait(call("UseModel", Json::array({siglipPack})));
  struct Case {
    const char* name;
    const Job& job;
    const std::string& detail;
  };
  // Case holds references, so the jobs and both texts are named locals that outlive the loop. The
  // list covers three ways to activate a pack: an install, UseModel and the start-up check.
  for (const Case& c :
       {Case{"install clip", first, clip}, Case{"install siglip2", second, siglip}, Case{"use clip", used, clip},
        Case{"start-up check", *startup, clip}, Case{"use siglip2", usedAgain, siglip}}) {
    EXPECT_EQ(c.job.State, catalog::job_state::Completed) << c.name << ": " << c.job.Detail;
    EXPECT_EQ(c.job.Kind, "model") << c.name;
    EXPECT_EQ(c.job.Detail, c.detail) << c.name;
  }
}

TEST_F(ModelTest, RemovingTheActivePackForgetsItSoTheNextStartChecksNothing) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  std::string id = call("Models")["pack"];
  auto encoder = activeEncoder();
  // The first text has the right length but upper-case letters, the second is too short. Both are
  // refused by their form, before a folder is looked for.
  EXPECT_EQ(callError("RemoveModel", Json::array({std::string(64, 'A')})), "invalid pack ID");
  EXPECT_EQ(callError("RemoveModel", Json::array({"abc"})), "invalid pack ID");
  EXPECT_EQ(call("RemoveModel", Json::array({id})), Json());
  EXPECT_FALSE(fs::exists(models() + "/" + id));
  // Removal must also clear the remembered pack; if the ID stayed, the next start would check a
  // folder that is gone and report a failure.
  EXPECT_EQ(f.lib.store().Get(common::Context(), "model"), "");
  EXPECT_THROW(encoder->Text(common::Context(), "red"), common::Error);
  Json status = call("Models");
  EXPECT_EQ(status["active"], "");
  EXPECT_EQ(status["pack"], "");
  EXPECT_EQ(status["installed"], Json::array());
  EXPECT_EQ(call("RemoveModel", Json::array({id})), Json());  // already gone: no error

  // Counts the model jobs before the restart. One install makes far fewer than the limit of 20, so
  // an extra check after the restart would show as a higher count.
  size_t checks = f.lib.store().Jobs(common::Context(), 20, "model").size();
  restart();
  EXPECT_FALSE(startup.has_value());
  EXPECT_EQ(f.lib.store().Jobs(common::Context(), 20, "model").size(), checks);
  EXPECT_EQ(call("Models")["error"], "");
}

TEST_F(ModelTest, StartUpReloadsTheRememberedPackOrKeepsItsFailureUntilAPackIsActivated) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  std::string id = call("Models")["pack"];
  restart();
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->Kind, "model");
  // The target is stored as JSON text, and a start-up check has no argument, so it reads null.
  EXPECT_EQ(startup->Target, "null");
  EXPECT_EQ(startup->State, catalog::job_state::Completed) << startup->Detail;
  EXPECT_EQ(call("Models")["pack"], id);

  // Deletes the folder behind the library's back, not through RemoveModel, so the catalog still
  // names the pack and the next start has something to check and fail on.
  fs::remove_all(models() + "/" + id);
  restart();
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->State, catalog::job_state::Failed);
  EXPECT_FALSE(startup->Detail.empty());
  Json status = call("Models");
  // The job's failure text is also kept in the model state, so the page can show why no model is
  // active after the start-up job has ended.
  EXPECT_EQ(status["error"], startup->Detail);
  EXPECT_EQ(status["active"], "");
  EXPECT_EQ(activeEncoder(), nullptr);
  // Reindex without a model is still accepted as a job; the reason appears in the job's detail,
  // not as an error of the call.
  EXPECT_EQ(wait(call("Reindex")).Detail, "install a model before indexing");

  ASSERT_EQ(installArchive(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  // A successful activation, even of another pack, clears the stored failure.
  EXPECT_EQ(call("Models")["error"], "");
}

// Only folders named by 64 lower-case hexadecimal digits with a readable manifest are packs.
TEST_F(ModelTest, TheInstalledListSkipsForeignFoldersAndCorruptManifests) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  std::string id = call("Models")["pack"];
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An ID made of digits alone would be the same in upper case, and the copy below would then be
  // the pack itself. This makes sure there is a letter to tell the two names apart.
  ASSERT_NE(upper, id);
  fs::copy(models() + "/" + id, models() + "/" + upper);
  std::string corrupt(64, 'e');
  // The name is a valid pack ID, so the broken manifest is the one reason left to skip this
  // folder.
  fs::create_directories(models() + "/" + corrupt);
  writeBytes(models() + "/" + corrupt + "/manifest.json", "{\"model\": ");
  // Again a valid ID, and the link leads to a good pack. Being a symbolic link is what keeps it
  // off the list; followed, the same pack would be listed twice.
  std::string link(64, '0');
  fs::create_directory_symlink(models() + "/" + id, models() + "/" + link);

  Json status = call("Models");
  ASSERT_EQ(status["installed"].size(), 1u) << status["installed"];
  EXPECT_EQ(status["installed"][0]["id"], id);
  // The same bad ID is reported in two ways: UseModel starts a job that fails, while RemoveModel
  // refuses in the call itself. The folder must survive both.
  Job use = wait(call("UseModel", Json::array({upper})));
  EXPECT_EQ(use.State, catalog::job_state::Failed);
  EXPECT_EQ(use.Detail, "invalid pack ID");
  EXPECT_EQ(callError("RemoveModel", Json::array({upper})), "invalid pack ID");
  EXPECT_TRUE(fs::exists(models() + "/" + upper));
}

// Each bad archive or download fails with its own message, leaves nothing new in the models
// folder (a resumable partial download excepted) and keeps the active model.
TEST_F(ModelTest, BadPacksAndDownloadsLeaveTheActiveModelAndTheModelsFolderAsTheyWere) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  std::string active = call("Models")["pack"];
  auto encoder = activeEncoder();

  std::string notPack = f.files / "not-a-pack.zip";
  {
    int err = 0;
    zip_t* z = zip_open(notPack.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    ASSERT_NE(z, nullptr);
    // The zero passed to zip_source_buffer tells libzip not to free this buffer, and its content
    // is read only when zip_close writes the archive. The data has to live until then, hence the
    // static array.
    static const char kText[] = "hello";
    zip_source_t* src = zip_source_buffer(z, kText, sizeof kText - 1, 0);
    ASSERT_GE(zip_file_add(z, "hello.txt", src, ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  std::string archive = readAll(kPacks + "/siglip2.zip");
  std::string truncated = f.files / "truncated.zip";
  writeBytes(truncated, archive.substr(0, archive.size() / 2));
  PackServer server(archive);
  vision::DownloadSpec release;
  release.Filename = "Ondalux-SigLIP2-SO400M-ONNX-v1.zip";
  release.SHA256 = common::sha256Hex(archive);
  release.Bytes = static_cast<int64_t>(archive.size());
  release.InstalledBytes = static_cast<int64_t>(archive.size());
  // Sets up the download for siglip2 while clip stays active, so a failed attempt that changed the
  // active model would show.
  downloadFrom(server, {{"siglip2", release}});
  std::vector<uint8_t> key = f.lib.models().Key;

  struct Case {
    // The way a case is started. A case that installs from a file has already waited for its job
    // and returns null; the others return the started job, which the loop then waits for.
    std::string name;
    std::function<Json()> start;
    std::string message;
    std::set<std::string> left;  // what may stay beside the installed pack
  };
  std::string partial = ".download-" + release.SHA256 + ".part";
  const std::string gone(64, 'c');
  // The order matters: the download cut short leaves a partial file, which the full-disk case must
  // leave alone and which the resume at the end of the test continues.
  std::vector<Case> cases = {
      {"a ZIP that is not a pack",
       [&] { return installArchive(notPack), Json(); },
       "missing or oversized manifest.json",
       {}},
      {"a truncated archive",
       [&] { return installArchive(truncated), Json(); },
       "open " + truncated + ": Not a zip archive",
       {}},
      {"a pack signed by another key",
       [&] {
         // Trusts a fresh key for the length of one install, so the pack's real signature fails.
         // The true key is put back before the next case; otherwise later cases would fail for
         // this reason and hide their own.
         f.lib.models().Key = vision::PrivateKey::generate().publicKey();
         installArchive(kPacks + "/siglip2.zip");
         f.lib.models().Key = key;
         return Json();
       },
       "model pack has no valid Ondalux signature",
       {}},
      {"a download cut short",
       [&] {
         server.script(hangUpAfter(server.archive, archive.size() / 3));
         return call("DownloadModel", Json::array({"siglip2"}));
       },
       "unexpected EOF",
       {partial}},
      {"a pack removed while the page shows it",
       [&] { return call("UseModel", Json::array({gone})); },
       "open " + models() + "/" + gone + ": No such file or directory",
       {}},
      {"a full disk",
       [&] {
         // The server answers well again, so the space of 1 MiB is the one thing that can fail
         // here. The message carries figures, so the loop compares only its beginning.
         server.script(nullptr);
         space.bytes = 1 << 20;
         return call("DownloadModel", Json::array({"siglip2"}));
       },
       "",
       {partial}},
  };
  for (const auto& c : cases) {
    std::set<std::string> before = entries(models());
    Json started = c.start();
    // The job list has the newest first, so asking for one gives the job that installArchive just
    // ran.
    Job job = started.is_null() ? f.lib.store().Jobs(common::Context(), 1, "")[0] : wait(started);
    EXPECT_EQ(job.State, catalog::job_state::Failed) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(job.Detail, c.message) << c.name;
    }
    if (c.name == "a full disk") {
      EXPECT_EQ(job.Detail.rfind("not enough space for this model:", 0), 0u) << job.Detail;
    }
    std::set<std::string> after = entries(models());
    // A name may remain if it was there before or the case allows it. The partial file of the cut
    // download thus passes in the later cases as well.
    for (const auto& name : after) EXPECT_TRUE(before.count(name) || c.left.count(name)) << c.name << " left " << name;
    EXPECT_EQ(call("Models")["pack"], active) << c.name;
    EXPECT_EQ(activeEncoder(), encoder) << c.name;
  }
  EXPECT_EQ(callError("DownloadModel", Json::array({"other"})), "unknown model");
  Json status = call("Models");
  EXPECT_EQ(status["downloadable"], Json::array({"siglip2"}));
  // The full-disk attempt came after the interrupted one and neither added to the partial file nor
  // dropped it, so a third of the archive is still counted.
  EXPECT_EQ(status["downloads"]["siglip2"]["received"], archive.size() / 3);

  // The interrupted download resumes from its partial file and installs the pack.
  space.bytes = uint64_t(1) << 40;
  // The two newest downloads are the full-disk one at index 0 and the interrupted one at index 1.
  // The next assertion makes sure the right one was picked.
  Job failed = f.lib.store().Jobs(common::Context(), 2, "model-download")[1];
  ASSERT_EQ(failed.Detail, "unexpected EOF");
  Job resumed = wait(call("Resume", Json::array({failed.ID})));
  EXPECT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  EXPECT_EQ(resumed.Kind, "model-download");
  // The target is JSON text, so the quotes belong to it. A resumed job keeps the kind and target
  // of the job it continues.
  EXPECT_EQ(resumed.Target, "\"siglip2\"");
  EXPECT_EQ(call("Models")["active"], "siglip2");
  EXPECT_FALSE(fs::exists(models() + "/" + partial));
  // Resuming asks for the bytes after those saved. With an archive of 900 bytes, 300 would be on
  // disk and the header would read "bytes=300-".
  EXPECT_EQ(server.seen().back().Headers["range"], "bytes=" + std::to_string(archive.size() / 3) + "-");
}

// DownloadModel against a real HTTPS server that serves the generated pack under the release
// archive name, reached only through the download settings the test gives the library.
class DownloadModelTest : public ModelTest {
protected:
  static constexpr const char* kArchive = "Ondalux-CLIP-DataComp-ONNX-v1.zip";

  // The server and the release are members, already built when SetUp runs. The base must come
  // first, since it sets up the library that the download settings go into.
  void SetUp() override {
    ModelTest::SetUp();
    downloadFrom(server, {{"clip", release}});
  }

  static std::string pack() { return kPacks + "/clip.zip"; }

  // The release entry of the generated pack, as the publisher's table gives it.
  static vision::DownloadSpec releaseOf(const std::string& archive) {
    // The unpacked size is the sum of the uncompressed sizes in the ZIP's directory, read without
    // extracting anything. If the archive cannot be opened, z is null, the loop does not run and
    // the sum stays 0.
    int64_t unpacked = 0;
    int err = 0;
    zip_t* z = zip_open(pack().c_str(), ZIP_RDONLY, &err);
    for (zip_int64_t i = 0; z && i < zip_get_num_entries(z, 0); ++i) {
      zip_stat_t st;
      if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0) unpacked += static_cast<int64_t>(st.size);
    }
    // The archive was only read, so it is discarded rather than closed; nothing is written back.
    if (z) zip_discard(z);
    return {kArchive, common::sha256Hex(archive), static_cast<int64_t>(archive.size()), unpacked};
  }

  // The release's checksum is part of the name, so a partial file can only be continued for the
  // release it was started for.
  std::string partial() const { return models() + "/.download-" + release.SHA256 + ".part"; }
  int64_t saved() const { return vision::partialBytes(partial(), release.Bytes); }

  // Must be declared before release, whose initializer reads the archive held here.
  PackServer server{readAll(pack())};
  vision::DownloadSpec release = releaseOf(server.archive);
};

TEST_F(DownloadModelTest, ADownloadedReleaseIsInstalledLikeAnImportAndBecomesTheActiveModel) {
  auto ids = colourCategories({"red", "blue"});
  writeBytes(pics + "/red.jpg", solidJpeg(220, 20, 20));
  writeBytes(pics + "/blue.jpg", solidJpeg(20, 20, 220));
  ASSERT_EQ(importFolder(pics).State, catalog::job_state::Completed);
  Json before = call("Models");
  EXPECT_EQ(before["downloadable"], Json::array({"clip"}));
  // The required space is the archive, its unpacked content and a fixed margin together: an
  // archive of 10 MB that unpacks to 12 MB needs 22 MB plus the margin. With nothing saved yet,
  // received is 0.
  EXPECT_EQ(before["downloads"]["clip"],
            (Json{{"filename", kArchive},
                  {"sha256", release.SHA256},
                  {"bytes", release.Bytes},
                  {"installedBytes", release.InstalledBytes},
                  {"received", 0},
                  {"required", release.Bytes + release.InstalledBytes + vision::kDownloadMargin},
                  {"available", space.bytes.load()}}));

  Job job = wait(call("DownloadModel", Json::array({"clip"})));
  ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(job.Kind, "model-download");
  EXPECT_EQ(job.Target, "\"clip\"");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, std::string("/models/") + kArchive);
  // Asks for the bytes as stored. A compressed transfer would make the offset of a partial file
  // and the announced length disagree with the archive's own size.
  EXPECT_EQ(seen[0].Headers["accept-encoding"], "identity");
  EXPECT_EQ(seen[0].Headers.count("range"), 0u);

  Json status = call("Models");
  EXPECT_EQ(status["active"], "clip");
  std::string id = status["pack"];
  EXPECT_EQ(f.lib.store().Get(common::Context(), "model"), id);
  EXPECT_EQ(entries(models()), std::set<std::string>{id});  // the verified archive is gone
  EXPECT_EQ(status["downloads"]["clip"]["received"], 0);

  // The model works: indexing encodes both photos and the colour rules place them.
  Job index = wait(call("Reindex"));
  EXPECT_EQ(index.State, catalog::job_state::Completed) << index.Detail;
  // Two vectors show that the pack opened from the download really encodes; the categories below
  // show that its text side matches them too.
  EXPECT_EQ(indexed(), 2);
  auto photos = photosByName();
  EXPECT_EQ(photos["red.jpg"].Category, ids["red"]);
  EXPECT_EQ(photos["blue.jpg"].Category, ids["blue"]);

  // Importing the same archive finds the very pack the download installed.
  ASSERT_EQ(installArchive(pack()).State, catalog::job_state::Completed);
  // The same archive leads to the same pack ID, so the second install ends in the existing folder
  // and the list does not grow.
  EXPECT_EQ(call("Models")["installed"].size(), 1u);
  EXPECT_EQ(call("Models")["pack"], id);
}

TEST_F(DownloadModelTest, AnInterruptedDownloadKeepsWhatArrivedAndTheNextOneResumesItWithARange) {
  // 3,158,073 bytes, deliberately not a whole number of MiB: the job must show 3 while the status
  // and the Range header give the exact byte count.
  const size_t cut = 3 * 1048576 + 12345;
  server.script(hangUpAfter(server.archive, cut));
  Job failed = wait(call("DownloadModel", Json::array({"clip"})));
  EXPECT_EQ(failed.State, catalog::job_state::Failed);
  EXPECT_EQ(failed.Detail, "unexpected EOF");
  // Progress is kept in whole MiB, rounded down, so an archive of 5.9 MiB has a total of 5.
  EXPECT_EQ(failed.Total, release.Bytes / 1048576);
  EXPECT_EQ(failed.Processed, 3);  // what was saved, in MiB, however recent the last report
  EXPECT_EQ(readAll(partial()), server.archive.substr(0, cut));
  Json status = call("Models");
  EXPECT_EQ(status["downloads"]["clip"]["received"], cut);
  EXPECT_EQ(status["active"], "");
  EXPECT_EQ(status["installed"], Json::array());

  server.script(nullptr);
  Job resumed = wait(call("DownloadModel", Json::array({"clip"})));
  ASSERT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Here "bytes=3158073-". An offset rounded to MiB would repeat or lose bytes, and the joined
  // file would fail its checksum.
  EXPECT_EQ(seen[1].Headers["range"], "bytes=" + std::to_string(cut) + "-");
  status = call("Models");
  EXPECT_EQ(status["active"], "clip");
  EXPECT_EQ(entries(models()), std::set<std::string>{status["pack"].get<std::string>()});
  EXPECT_NO_THROW(activeEncoder()->Text(common::Context(), "red"));
}

// The release's archive arrived but does not install (here: this build does not trust its
// signer yet): it stays, and the next attempt installs it without asking the server again.
TEST_F(DownloadModelTest, AnArchiveThatFailsToInstallIsKeptAndInstalledLaterWithoutATransfer) {
  std::vector<uint8_t> key = f.lib.models().Key;
  f.lib.models().Key = vision::PrivateKey::generate().publicKey();
  Job failed = wait(call("DownloadModel", Json::array({"clip"})));
  EXPECT_EQ(failed.State, catalog::job_state::Failed);
  EXPECT_EQ(failed.Detail, "model pack has no valid Ondalux signature");
  // The whole archive is on disk although the install failed. Its checksum was right, so there is
  // no reason to fetch it again.
  EXPECT_EQ(saved(), release.Bytes);
  EXPECT_EQ(call("Models")["installed"], Json::array());

  f.lib.models().Key = key;
  Job job = wait(call("DownloadModel", Json::array({"clip"})));
  ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  // Still the single request of the first attempt: the second found the file complete and went
  // straight to installing.
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(call("Models")["active"], "clip");
  EXPECT_FALSE(fs::exists(partial()));
}

// A download that cannot give the release's archive installs nothing, keeps the active model
// and keeps a partial file only while what it holds may still be the archive's beginning.
TEST_F(DownloadModelTest, BadTransfersInstallNothingAndKeepTheActiveModel) {
  // A different model from the one downloaded is active, so both a change of the active pack and a
  // stray install would be seen.
  ASSERT_EQ(installArchive(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  std::string active = call("Models")["pack"];
  auto encoder = activeEncoder();
  const std::string& archive = server.archive;
  std::string corrupted = archive;
  // Flips a single bit in the middle. The size stays right, so the damage can be noticed only by
  // the checksum.
  corrupted[corrupted.size() / 2] ^= 0x20;
  const size_t half = archive.size() / 2;

  struct Case {
    std::string name;
    ondalux::testing::HttpHandler answer;
    std::string message;
    int64_t kept;  // bytes left in the partial file; -1: no partial file
  };
  // What is kept differs by fault. A complete file with a wrong checksum, or a server offering an
  // archive of another size, cannot be continued and leaves nothing; a good beginning that broke
  // off is kept.
  std::vector<Case> cases = {
      {"a corrupted archive",
       [&](const HttpRequest&, ResponseWriter& w) {
         w.write(responseHead(200, lengthHeader(corrupted.size())) + corrupted);
       },
       "model archive did not match its release checksum; download it again", -1},
      {"a truncated response",
       [&](const HttpRequest&, ResponseWriter& w) {
         // A chunked answer announces no total length, so the client cannot compare sizes in
         // advance and has to notice the early end itself.
         w.write(responseHead(200, "Transfer-Encoding: chunked\r\n") +
                 ondalux::testing::chunkedBody(archive.substr(0, half)));
       },
       "unexpected EOF", static_cast<int64_t>(half)},
      {"a shorter archive than the release's",
       [&](const HttpRequest&, ResponseWriter& w) {
         // This answer is complete in itself, since its length matches its body. It is refused
         // because half the archive is not the size the release gives.
         w.write(responseHead(200, lengthHeader(half)) + archive.substr(0, half));
       },
       "model download size does not match the release", -1},
  };
  for (const auto& c : cases) {
    // Each case starts without a partial file. The half kept by the truncated case would otherwise
    // turn the next one into a resume with a Range header.
    fs::remove(partial());
    server.script(c.answer);
    Job job = wait(call("DownloadModel", Json::array({"clip"})));
    EXPECT_EQ(job.State, catalog::job_state::Failed) << c.name;
    EXPECT_EQ(job.Detail, c.message) << c.name;
    std::set<std::string> left = {active};
    // The folder is compared as an exact set, so leftover temporary folders or unpacked files
    // would fail here too.
    if (c.kept >= 0) left.insert(fs::path(partial()).filename().string());
    EXPECT_EQ(entries(models()), left) << c.name;
    if (c.kept >= 0) {
      EXPECT_EQ(saved(), c.kept) << c.name;
    }
    Json status = call("Models");
    EXPECT_EQ(status["pack"], active) << c.name;
    EXPECT_EQ(status["active"], "siglip2") << c.name;
    EXPECT_EQ(status["installed"].size(), 1u) << c.name;
    EXPECT_EQ(activeEncoder(), encoder) << c.name;
  }
  EXPECT_NO_THROW(encoder->Text(common::Context(), "red"));
}

// While the body arrives the job shows the MiB received of the archive's; a cancel keeps what
// arrived for the next attempt.
TEST_F(DownloadModelTest, CancellingADownloadKeepsThePartialFileForTheNextAttempt) {
  // The download reads its time from this clock, so the server's handler can let seconds pass at
  // will and make the next progress report due.
  ondalux::testing::ManualClock clock;
  f.lib.models().Clock = &clock;
  const size_t first = 3 * 1048576;
  std::atomic<bool> shownToUser{false};
  std::atomic<bool> letGo{false};
  // Sets the flag whenever the test body is left, also through a failed ASSERT. Without it the
  // handler would wait for ever on the server's thread. It is declared after the flag it refers
  // to, and so is destroyed before it.
  struct LetGo {
    std::atomic<bool>& flag;
    ~LetGo() { flag = true; }
  } letGoOnExit{letGo};
  server.script([&](const HttpRequest&, ResponseWriter& w) {
    w.write(responseHead(200, lengthHeader(server.archive.size())) + server.archive.substr(0, first));
    // Then a byte at a time, each one after a second of download time, until the job shows them.
    for (size_t at = first; !shownToUser && at < first + 4096; ++at) {
      // The clock moves first and the byte follows, so the client sees new data at a time when a
      // report is due. At 20 ms a byte, the 4096 bytes last about 82 seconds, longer than the 60
      // of kPatience, so the poll below gives up before the bytes run out.
      clock.advance(std::chrono::seconds(1));
      // A failed write means the client has gone, so there is nobody left to send to.
      if (!w.write(server.archive.substr(at, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  Json job = call("DownloadModel", Json::array({"clip"}));
  Json shown;
  ASSERT_TRUE(ondalux::testing::eventually(
      [&] {
        shown = call("Jobs")[0];
        return shown["processed"] == 3;
      },
      kPatience))
      << shown;
  // Ends the trickle but leaves the connection open: the job is still waiting for data when its
  // state is compared and when it is cancelled.
  shownToUser = true;
  EXPECT_EQ(shown["state"], "running");
  EXPECT_EQ(shown["detail"], "Downloading model · MiB");
  EXPECT_EQ(shown["total"], release.Bytes / 1048576);

  // Cancels while the server is silent, so the job has to end without another byte arriving.
  f.lib.Cancel();
  Job cancelled = wait(job);
  EXPECT_EQ(cancelled.State, catalog::job_state::Cancelled);
  const int64_t kept = saved();
  // More than the first 3 MiB, because at least one of the single bytes was saved too. The content
  // is then compared with the archive's beginning, since a resume builds on it unseen.
  EXPECT_GT(kept, static_cast<int64_t>(first));
  EXPECT_EQ(cancelled.Processed, kept / 1048576);
  EXPECT_EQ(readAll(partial()), server.archive.substr(0, static_cast<size_t>(kept)));
  EXPECT_EQ(call("Models")["downloads"]["clip"]["received"], kept);
  EXPECT_EQ(call("Models")["active"], "");
  // Lets the blocked handler return, so the server can go on to the request of the next attempt.
  letGo = true;

  server.script(nullptr);
  Job resumed = wait(call("DownloadModel", Json::array({"clip"})));
  EXPECT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  EXPECT_EQ(server.seen().back().Headers["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(call("Models")["active"], "clip");
}

TEST_F(ModelTest, WithoutATrustedKeyNothingInstallsAndTheStatusSaysSo) {
  f.lib.models().Key.clear();
  EXPECT_EQ(call("Models")["configured"], false);
  // A file is queued so that the call cannot end as a cancelled dialog, which would return null
  // and hide the refusal.
  f.dialogs.answers.push_back({kPacks + "/clip.zip"});
  EXPECT_EQ(callError("ImportModel"), "this build has no model signing trust key");
  EXPECT_EQ(callError("DownloadModel", Json::array({"clip"})), "this build has no model signing trust key");
  // Both calls were refused before a job was created, so the job list stays empty.
  EXPECT_TRUE(call("Jobs").empty());
}

// With a model active, an import indexes and assigns what it reads; reindexing then reuses the
// stored vectors (it reads no photo again) and applies the current rules.
TEST_F(ModelTest, ImportIndexesPhotosAndReindexingReassignsWithoutEncodingAgain) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  auto ids = colourCategories({"red", "blue"});
  writeBytes(pics + "/red.jpg", solidJpeg(220, 20, 20));
  writeBytes(pics + "/blue.jpg", solidJpeg(20, 20, 220));
  // One job both reads the photos and indexes them, because a model is active; no Reindex is
  // called before the counts below.
  Job imported = wait(Json(importPaths(f.lib, {pics})));
  ASSERT_EQ(imported.State, catalog::job_state::Completed) << imported.Detail;
  EXPECT_EQ(indexed(), 2);
  auto photos = photosByName();
  EXPECT_EQ(photos["red.jpg"].Category, ids["red"]);
  EXPECT_EQ(photos["blue.jpg"].Category, ids["blue"]);
  // An automatic assignment records how far the photo was from the category and in which vector
  // space that was measured.
  ASSERT_TRUE(photos["red.jpg"].Distance.has_value());
  EXPECT_EQ(photos["red.jpg"].Space, f.lib.model().current().Pack.Space);

  // Any read of the originals would now fail: their content no longer matches the catalog.
  writeBytes(pics + "/red.jpg", solidJpeg(20, 220, 20));
  writeBytes(pics + "/blue.jpg", solidJpeg(20, 220, 20));
  // Both rules now describe blue; on a tie the earlier category wins.
  catalog::Category red = f.lib.store().Categories(common::Context())[0];
  ASSERT_EQ(red.ID, ids["red"]);
  // blue.jpg now fits both rules equally. The category at index 0 wins the tie, so the photo must
  // move from "blue" to "red", which proves that the edited rule was applied.
  red.Query = "a photo of something blue";
  f.lib.store().SaveCategory(common::Context(), red);
  // The second round starts from the first one's result and has nothing new to do; it must give
  // the same counts and the same categories.
  for (int round = 0; round < 2; ++round) {
    Job job = wait(call("Reindex"));
    EXPECT_EQ(job.Kind, "index");
    EXPECT_EQ(job.Target, "null");
    EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
    EXPECT_EQ(job.Detail, "Semantic index is up to date");
    EXPECT_EQ(job.Total, 2);
    EXPECT_EQ(job.Processed, 2);
    photos = photosByName();
    EXPECT_EQ(photos["blue.jpg"].Category, ids["red"]);
  }
}

TEST_F(ModelTest, ReindexKeepsManualChoicesAndRecordsChangedOriginals) {
  // Imported with no model active, so all three photos start without a vector and the Reindex
  // below has to read each original.
  importPhotos({"manual.jpg", "changed.jpg", "plain.jpg"}, 220, 20, 20);
  auto ids = colourCategories({"red", "blue"});
  auto photos = photosByName();
  // The manual choice goes against the colour on purpose: the picture is red and the category
  // blue, so an automatic assignment would be noticed.
  f.lib.store().Assign(common::Context(), photos["manual.jpg"].ID, catalog::Assignment{ids["blue"], true, {}, ""},
                       false);
  // Changes the original after its import, so the file no longer agrees with what the catalog
  // recorded about it.
  writeBytes(pics + "/changed.jpg", solidJpeg(20, 20, 220));
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);

  Job job = wait(call("Reindex"));
  // One bad photo does not stop the run. All three are counted as processed, one of them as
  // failed, and two get a vector, so the job ends as partial and names the photo.
  EXPECT_EQ(job.State, catalog::job_state::Partial);
  EXPECT_EQ(job.Processed, 3);
  EXPECT_EQ(job.Failed, 1);
  EXPECT_EQ(job.Detail, "changed.jpg: original changed; rescan source");
  photos = photosByName();
  EXPECT_EQ(photos["manual.jpg"].Category, ids["blue"]);
  EXPECT_TRUE(photos["manual.jpg"].Manual);
  EXPECT_EQ(photos["plain.jpg"].Category, ids["red"]);
  EXPECT_EQ(photos["changed.jpg"].Category, "");
  EXPECT_EQ(indexed(), 2);  // the manual photo has its vector too
  // Read straight from the database file to show that the failure is stored for the photo and not
  // only told in the job's detail.
  std::string problem = ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT problem FROM analysis_failures WHERE photo_id = ?");
    st.bind(1, photos["changed.jpg"].ID);
    return st.executeStep() ? st.getColumn(0).getString() : std::string();
  });
  EXPECT_EQ(problem, "original changed; rescan source");

  // The original back as it was recorded, and a stale failure on a photo with a vector: both
  // records go with the next pass.
  writeBytes(pics + "/changed.jpg", solidJpeg(220, 20, 20));
  f.lib.store().SetAnalysisFailure(common::Context(), photos["plain.jpg"].ID, f.lib.model().current().Pack.Space,
                                   "stale");
  Job again = wait(call("Reindex"));
  EXPECT_EQ(again.State, catalog::job_state::Completed) << again.Detail;
  EXPECT_EQ(photosByName()["changed.jpg"].Category, ids["red"]);
  EXPECT_EQ(indexed(), 3);
  int64_t failures = ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    return db.execAndGet("SELECT count(*) FROM analysis_failures").getInt64();
  });
  EXPECT_EQ(failures, 0);
}

// A cancelled import keeps the vectors it stored.
TEST_F(ModelTest, CancellingAnIndexingImportKeepsTheStoredVectors) {
  ASSERT_EQ(installArchive(kPacks + "/clip-slow.zip").State, catalog::job_state::Completed);
  for (int i = 0; i < 6; ++i) writeBytes(pics + "/" + std::to_string(i) + ".jpg", solidJpeg(134, 128, 128));
  Json job = Json(importPaths(f.lib, {pics}));
  // Waits for the first stored vector; a cancel before that would leave nothing whose survival
  // could be checked.
  ASSERT_TRUE(ondalux::testing::eventually([&] { return indexed() >= 1; }, kPatience));
  f.lib.Cancel();
  Job cancelled = wait(job);
  EXPECT_EQ(cancelled.State, catalog::job_state::Cancelled);
  int64_t kept = indexed();
  EXPECT_GE(kept, 1);
  // Fewer than all six shows that the cancel really cut the run short. With six stored, the test
  // would prove nothing about a cancelled import.
  EXPECT_LT(kept, 6);
}

// A long index run holds the model only to copy the encoder: an exclusive taker (a change of
// the model's state) and a status call get through while it runs.
TEST_F(ModelTest, ExclusiveTakersAndTheStatusAnswerWhileASlowIndexRuns) {
  importPhotos({"vivid.jpg"}, 255, 0, 0);
  ASSERT_EQ(installArchive(kPacks + "/clip-slow.zip").State, catalog::job_state::Completed);
  Json job = call("Reindex");
  std::string id = job["id"];
  // Hands the model its present error again: this goes through the exclusive path but leaves the
  // state as it was, so the status can still be compared. It runs on its own thread so that a held
  // lock shows as a timeout, not as a hanging test.
  auto exclusive = std::async(std::launch::async, [&] { f.lib.model().fail(f.lib.model().current().Error); });
  ASSERT_EQ(exclusive.wait_for(kPatience), std::future_status::ready);
  auto status = std::async(std::launch::async, [&] { return call("Models"); });
  ASSERT_EQ(status.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(status.get()["active"], "clip");
  // Checked last, since the two answers count only if the index job was still running when they
  // came.
  EXPECT_EQ(f.lib.jobRunner().RunningID(), id) << "the index ended before the lock was taken";
  f.lib.Cancel();
  EXPECT_EQ(wait(job).State, catalog::job_state::Cancelled);
}

// The process dies during indexing; after the restart, resuming indexes every ready photo,
// and the ones indexed before the kill are not read again.
TEST_F(ModelTest, ResumingAnIndexInterruptedByAKillIndexesEveryPhotoOnce) {
  for (int i = 0; i < 6; ++i) writeBytes(pics + "/" + std::to_string(i) + ".jpg", solidJpeg(134, 128, 128));
  ASSERT_EQ(wait(Json(importPaths(f.lib, {pics}))).State, catalog::job_state::Completed);
  ASSERT_EQ(installArchive(kPacks + "/clip-slow.zip").State, catalog::job_state::Completed);
  std::string space = f.lib.model().current().Pack.Space;
  f.lib.ServiceShutdown();  // the catalog belongs to the child until it is killed

  // The child must die abruptly, which needs a process of its own. The fork comes after the
  // shutdown, so the service has been stopped in the parent before the process is copied.
  pid_t pid = ::fork();
  if (pid == 0) {
    ondalux::testing::ScriptedDialogs dialogs;
    ondalux::testing::RecordedEvents events;
    Library lib(dialogs, events, f.data.path(), common::Environment::current());
    lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    try {
      lib.ServiceStartup();
      std::string check = lib.jobRunner().RunningID();
      // The start-up check of the remembered pack must end first: Reindex needs the open model and
      // cannot start beside a running job.
      if (!check.empty()) ondalux::testing::finished(lib.jobRunner(), lib.store(), check);
      lib.operations().call(common::Context(), "Reindex", Json::array());
    } catch (...) {
      ::_exit(1);
    }
    // The child must never return into the test framework. It sleeps here while the library's own
    // threads index, until the signal ends it.
    for (;;) ::pause();
  }
  // A connection of its own, so the parent can watch the child's progress while its own library is
  // shut down.
  auto reader = catalog::Store::connect(f.data.path(), true);
  auto done = [&] { return reader->IndexCoverage(common::Context(), space).second; };
  bool some = ondalux::testing::eventually(
      [&] {
        // An error in this poll means "not yet", so that a moment of contention does not end the
        // test.
        try {
          return done() >= 2;
        } catch (const std::exception&) {
          return false;  // busy while the child writes
        }
      },
      kPatience);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a failure here leaves no process
  // behind that still writes to the catalog.
  ASSERT_TRUE(some) << "the child did not index";
  // Counted again after the kill: the child may have stored more since the poll, and this number
  // is final. Below 6 there is work left for the resume.
  int64_t before = done();
  ASSERT_LT(before, 6);
  reader->Close();

  start();
  ASSERT_TRUE(startup.has_value());
  Json jobs = call("Jobs");
  Json interrupted;
  for (const auto& j : jobs)
    if (j["kind"] == "index") interrupted = j;
  ASSERT_EQ(interrupted["state"], "interrupted");
  // A photo indexed before the kill would fail if it were read again.
  std::set<std::string> stored;
  ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT photo_id FROM embeddings");
    while (st.executeStep()) stored.insert(st.getColumn(0).getString());
  });
  // Blackens the originals of the photos that already have a vector. Reading one again would
  // report a changed original, and the job would end as partial instead of completed.
  for (const auto& [name, photo] : photosByName())
    if (stored.count(photo.ID)) writeBytes(pics + "/" + name, solidJpeg(0, 0, 0));
  Job resumed = wait(call("Resume", Json::array({interrupted["id"]})));
  EXPECT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  // The count includes the photos that were already indexed, so a resumed job still reaches the
  // full total.
  EXPECT_EQ(resumed.Processed, 6);
  EXPECT_EQ(indexed(), 6);
  int64_t rows = ondalux::testing::withCatalogFile(
      f.lib.store(), [&](SQLite::Database& db) { return db.execAndGet("SELECT count(*) FROM embeddings").getInt64(); });
  // Counts the rows directly: six rows for six photos means that neither run stored a vector
  // twice.
  EXPECT_EQ(rows, 6);
}

// ---- Publisher keys ----

std::string keyText(const std::vector<uint8_t>& key) {
  // Standard base64 with padding, the form in which the list shows keys: 32 bytes give 44
  // characters, the last of them "=".
  return common::encodeBase64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The generated CLIP pack's members signed by PUBLISHER, written as the archive OUTPUT.
void signClipPack(const vision::PrivateKey& publisher, const std::string& output) {
  // Signs the unpacked folder's members afresh, so the archive differs from the generated pack in
  // its signer, while its content stays loadable by the same runtime.
  vision::WriteArchive({}, vision::SignFolder({}, kPacks + "/clip", "clip", publisher), output);
}

TEST_F(ModelTest, PublisherKeyTextsAreCheckedAndEachKeyIsListedOnce) {
  const std::string first = keyText(vision::PrivateKey::generate().publicKey());
  const std::string second = keyText(vision::PrivateKey::generate().publicKey());
  // All bits set: the text uses "/" and ends in "8=", whose last character may carry stray bits.
  const std::string slashes = keyText(std::vector<uint8_t>(32, 0xff));
  // The last two of the 32 bytes are 16 one bits, split 6, 6 and 4. The final group 1111 is filled
  // up with 00, which gives 60, the character "8" at index 42, and "=" pads the end.
  ASSERT_EQ(slashes.substr(42), "8=");
  std::string urlSafe = slashes;
  std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
  std::string strayBits = slashes;
  // "/" stands for 63, binary 111111, in place of 111100. The upper four bits, the ones that
  // count, are the same, so a lenient decoder gets the same key from it.
  strayBits[42] = '/';  // the same 32 bytes, spelled with the unused low bits set
  const std::string builtIn = keyText(f.lib.models().Key);

  struct Case {
    std::string text;
    std::string error;
    std::vector<std::string> listed;  // the list afterwards
  };
  // The cases run in order on one list, so each expected list builds on those before. Keys are
  // compared by their bytes: a repeat, surrounding blanks or stray bits add nothing. Keys of 31,
  // 33 or 64 bytes, a text without its padding and the URL-safe alphabet are refused, and the
  // built-in key is accepted but not listed.
  const std::vector<Case> cases = {
      {first, "", {first}},
      {first, "", {first}},
      {"  " + first + "\n", "", {first}},
      {"", "invalid publisher key", {first}},
      {keyText(std::vector<uint8_t>(31, 7)), "invalid publisher key", {first}},
      {keyText(std::vector<uint8_t>(33, 7)), "invalid publisher key", {first}},
      {keyText(std::vector<uint8_t>(64, 7)), "invalid publisher key", {first}},
      {first.substr(0, 43), "invalid publisher key", {first}},
      {"not a key at all, not base64 either!!!!!!!!", "invalid publisher key", {first}},
      {urlSafe, "invalid publisher key", {first}},
      {builtIn, "", {first}},
      {second, "", {first, second}},
      {slashes, "", {first, second, slashes}},
      {strayBits, "", {first, second, slashes}},
  };
  for (const auto& c : cases) {
    // The third argument is what callError returns when the call succeeds, so accepted and refused
    // texts fit in the same table.
    EXPECT_EQ(callError("AddPackKey", Json::array({c.text}), ""), c.error) << c.text;
    EXPECT_EQ(call("PackKeys"), Json(c.listed)) << c.text;
  }
  EXPECT_EQ(Json::parse(f.lib.store().Get(common::Context(), "pack-keys")), Json({first, second, slashes}));

  // A text that is no key (a hand-edited catalog) is listed, does not count, and goes by its text.
  f.lib.store().Set(common::Context(), "pack-keys", Json({first, "not-a-key"}).dump());
  EXPECT_EQ(call("PackKeys"), Json({first, "not-a-key"}));
  EXPECT_EQ(callError("RemovePackKey", Json::array({builtIn})), "the built-in publisher key cannot be removed");
  // This text decodes to no key, so it is matched as text; otherwise the user could not get rid of
  // it.
  EXPECT_EQ(call("RemovePackKey", Json::array({"not-a-key"})), Json());
  EXPECT_EQ(call("RemovePackKey", Json::array({second})), Json());  // not listed: nothing changes
  EXPECT_EQ(call("PackKeys"), Json({first}));
  // Blanks around the text are ignored when removing too, as they are when adding.
  EXPECT_EQ(call("RemovePackKey", Json::array({" " + first + " "})), Json());
  EXPECT_EQ(call("PackKeys"), Json::array());
  EXPECT_EQ(f.lib.store().Get(common::Context(), "pack-keys"), "[]");

  // Valid JSON but not a list. Reading and adding both report it, so adding a key does not
  // silently overwrite a value it cannot understand.
  f.lib.store().Set(common::Context(), "pack-keys", "{\"keys\": []}");
  EXPECT_EQ(callError("PackKeys"), "publisher keys: not a list of key texts");
  EXPECT_EQ(callError("AddPackKey", Json::array({first})), "publisher keys: not a list of key texts");
  EXPECT_EQ(call("Models")["configured"], true);  // the built-in key still counts
  f.lib.store().Set(common::Context(), "pack-keys", "");

  // Both changes wait for the running job, like every other change of the library.
  importPhotos({"vivid.jpg"}, 255, 0, 0);
  ASSERT_EQ(installArchive(kPacks + "/clip-slow.zip").State, catalog::job_state::Completed);
  Json job = call("Reindex");
  EXPECT_EQ(callError("AddPackKey", Json::array({first})), "finish or cancel the current job first");
  EXPECT_EQ(callError("RemovePackKey", Json::array({first})), "finish or cancel the current job first");
  // Confirms that the job was still running, so the two refusals above were due to it.
  EXPECT_EQ(f.lib.jobRunner().RunningID(), job["id"]) << "the index ended before the changes were tried";
  f.lib.Cancel();
  wait(job);
  EXPECT_EQ(call("PackKeys"), Json::array());
}

// A pack of another publisher installs once its key is added; removing the key keeps the pack
// active until the next start, whose check then refuses it.
TEST_F(ModelTest, APublishersPackIsTrustedFromAddingItsKeyUntilTheStartAfterRemovingIt) {
  const vision::PrivateKey publisher = vision::PrivateKey::generate();
  const std::string key = keyText(publisher.publicKey());
  const std::string archive = f.files / "publisher-clip.zip";
  signClipPack(publisher, archive);

  Job refused = installArchive(archive);
  EXPECT_EQ(refused.State, catalog::job_state::Failed);
  EXPECT_EQ(refused.Detail, "model pack has no valid Ondalux signature");
  // The refused archive leaves nothing in the models folder, neither a pack nor a temporary
  // folder.
  EXPECT_EQ(entries(models()), std::set<std::string>());

  EXPECT_EQ(call("AddPackKey", Json::array({key})), Json());
  Job installed = installArchive(archive);
  ASSERT_EQ(installed.State, catalog::job_state::Completed) << installed.Detail;
  Json status = call("Models");
  EXPECT_EQ(status["active"], "clip");
  const std::string id = status["pack"];
  EXPECT_EQ(status["demo"], Json::array());  // not the development key's

  // Switching away and back verifies the installed folder with the listed key too.
  ASSERT_EQ(installArchive(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  // The remembered pack becomes the publisher's again, so the restart below checks this one and
  // not siglip2.
  Job back = wait(call("UseModel", Json::array({id})));
  EXPECT_EQ(back.State, catalog::job_state::Completed) << back.Detail;
  restart();
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->State, catalog::job_state::Completed) << startup->Detail;
  EXPECT_EQ(call("Models")["pack"], id);

  EXPECT_EQ(call("RemovePackKey", Json::array({key})), Json());
  // Fetched after the key was removed: removing a key does not close the encoder that is in use.
  auto encoder = activeEncoder();
  EXPECT_EQ(call("Models")["pack"], id);
  EXPECT_NO_THROW(encoder->Text(common::Context(), "red"));
  // Choosing the pack again verifies it anew, and the key is gone by now. The failed job leaves
  // the open model in place although it is the same pack.
  EXPECT_EQ(wait(call("UseModel", Json::array({id}))).Detail, "model pack has no valid Ondalux signature");
  EXPECT_EQ(call("Models")["pack"], id);

  restart();
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->State, catalog::job_state::Failed);
  EXPECT_EQ(startup->Detail, "model pack has no valid Ondalux signature");
  status = call("Models");
  EXPECT_EQ(status["error"], "model pack has no valid Ondalux signature");
  EXPECT_EQ(status["active"], "");
  EXPECT_EQ(activeEncoder(), nullptr);
  ASSERT_EQ(status["installed"].size(), 2u);  // the pack stays installed; only its trust went
}

// "configured": the build's key or any listed text that decodes to a key.
TEST_F(ModelTest, TheStatusCountsTheBuiltInKeyOrAnyListedKeyAsConfigured) {
  const vision::PrivateKey publisher = vision::PrivateKey::generate();
  const std::string key = keyText(publisher.publicKey());
  // Kept aside because the cases below empty the library's key and put it back.
  const std::vector<uint8_t> builtIn = f.lib.models().Key;
  struct Case {
    bool builtIn;
    std::vector<std::string> listed;
    bool configured;
  };
  // An unreadable text and a key of 31 bytes do not count as keys, so they leave the build
  // unconfigured; one good key beside a bad text is enough.
  const std::vector<Case> cases = {
      {true, {}, true},
      {false, {}, false},
      {false, {"not-a-key", keyText(std::vector<uint8_t>(31, 1))}, false},
      {false, {"not-a-key", key}, true},
      {true, {key}, true},
  };
  for (const auto& c : cases) {
    f.lib.models().Key = c.builtIn ? builtIn : std::vector<uint8_t>();
    f.lib.store().Set(common::Context(), "pack-keys", Json(c.listed).dump());
    EXPECT_EQ(call("Models")["configured"], c.configured) << c.builtIn << " " << Json(c.listed);
  }

  // A build without a key of its own installs the packs of a listed publisher, and only those.
  f.lib.models().Key.clear();
  f.lib.store().Set(common::Context(), "pack-keys", "");
  const std::string archive = f.files / "publisher-clip.zip";
  signClipPack(publisher, archive);
  f.dialogs.answers.push_back({archive});
  EXPECT_EQ(callError("ImportModel"), "this build has no model signing trust key");
  EXPECT_EQ(call("AddPackKey", Json::array({key})), Json());
  // The generated pack is signed by the key this test has cleared, so it is refused even though
  // another publisher is trusted.
  EXPECT_EQ(installArchive(kPacks + "/siglip2.zip").Detail, "model pack has no valid Ondalux signature");
  Job installed = installArchive(archive);
  EXPECT_EQ(installed.State, catalog::job_state::Completed) << installed.Detail;
  EXPECT_EQ(call("Models")["active"], "clip");
}

#ifdef ONDALUX_DEV_KEYS
// The generated colour packs are told apart by their signature, not by what they say they are.
TEST_F(ModelTest, TheStatusNamesThePacksTheDevelopmentKeySigned) {
  // One pack signed by a fresh key and one by the development key are installed side by side, so
  // the status must tell them apart while both are trusted.
  const vision::PrivateKey publisher = vision::PrivateKey::generate();
  const std::string archive = f.files / "publisher-clip.zip";
  signClipPack(publisher, archive);
  ASSERT_EQ(call("AddPackKey", Json::array({keyText(publisher.publicKey())})), Json());
  EXPECT_EQ(call("Models")["demo"], Json::array());
  ASSERT_EQ(installArchive(archive).State, catalog::job_state::Completed);
  const std::string real = call("Models")["pack"];
  ASSERT_EQ(installArchive(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  Json status = call("Models");
  const std::string demo = status["pack"];
  EXPECT_EQ(status["demo"], Json::array({demo}));
  std::set<std::string> ids;
  for (const auto& p : status["installed"]) ids.insert(p["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{real, demo}));
  // The supported models keep their names.
  EXPECT_EQ(status["models"][0]["name"], "CLIP ViT-L/14 DataComp.XL");
  EXPECT_EQ(status["models"][1]["name"], "SigLIP 2 SO400M/14");

  // A signature that no longer verifies leaves the pack listed, and no longer as the demo.
  writeBytes(models() + "/" + demo + "/manifest.sig", "AAAA\n");
  status = call("Models");
  EXPECT_EQ(status["demo"], Json::array());
  EXPECT_EQ(status["installed"].size(), 2u);
}

TEST_F(ModelTest, DevelopmentBuildsInstallTheDemoPackFromBesideTheProgram) {
  // A path with no file behind it: the call itself refuses, with its own message, and the second
  // path then shows that the same call works.
  f.lib.models().Demo = f.files / "missing.zip";
  EXPECT_EQ(callError("InstallDemoModel"), "the demo model is not built beside this program");
  f.lib.models().Demo = kPacks + "/clip.zip";
  Job job = wait(call("InstallDemoModel"));
  EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(call("Models")["active"], "clip");
}
#endif

}  // namespace
}  // namespace ondalux::app
