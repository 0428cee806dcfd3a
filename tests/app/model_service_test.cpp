#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "app/services.h"
#include "common/files.h"
#include "common/util.h"
#include "fakes.h"
#include "service_fixture.h"
#include "media/media.h"
#include "vision/https.h"
#include "vision/signing.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ondalux::testing::writeBytes;

using ondalux::testing::kPacks;
using ondalux::testing::readAll;
using ondalux::testing::solidJpeg;
constexpr auto kPatience = std::chrono::seconds(60);

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Serves one archive over "HTTPS", honouring ranges; with CUT set, the connection drops after
// that many bytes of the archive.
class ArchiveServer : public vision::HttpsClient {
public:
  explicit ArchiveServer(std::string archive) : archive_(std::move(archive)) {}
  void Get(const common::Context& ctx, const std::string&, const std::vector<std::string>& headers,
           vision::BodySink& sink) override {
    ctx.check();
    size_t from = 0;
    for (const auto& h : headers)
      if (h.rfind("Range: bytes=", 0) == 0) from = std::stoul(h.substr(13));
    vision::ResponseHead head;
    head.Status = from ? 206 : 200;
    head.Length = static_cast<int64_t>(archive_.size() - from);
    if (from)
      head.ContentRange = "bytes " + std::to_string(from) + "-" + std::to_string(archive_.size() - 1) + "/" +
                          std::to_string(archive_.size());
    sink.begin(head);
    size_t end = cut ? std::min(cut.load(), archive_.size()) : archive_.size();
    if (end > from) sink.data(archive_.data() + from, end - from);
    if (end < archive_.size()) throw common::Error("unexpected EOF");
  }
  std::atomic<size_t> cut{0};

private:
  std::string archive_;
};

class FixedSpace : public vision::FreeSpace {
public:
  uint64_t Available(const std::string&) const override { return bytes; }
  std::atomic<uint64_t> bytes{uint64_t(1) << 40};
};

class ModelTest : public ::testing::Test, public ondalux::testing::ServiceCalls {
protected:
  void SetUp() override {
    f.lib.models.runtime = ONDALUX_ORT_LIBRARY;
    f.lib.models.space = &space;
    start();
    pics = fs::canonical(f.files.path()).string();
  }

  // Starts the service and waits for the check of a remembered pack, if one runs.
  void start() {
    f.lib.ServiceStartup();
    std::string id = f.lib.jobRunner().RunningID();
    if (!id.empty()) startup = ondalux::testing::finished(f.lib.jobRunner(), f.lib.store(), id);
  }

  void restart() {
    f.lib.ServiceShutdown();
    startup.reset();
    start();
  }

  ondalux::testing::LibraryFixture& fixture() override { return f; }

  std::string models() const { return f.data.path() + "/models"; }

  void importPhotos(const std::vector<std::string>& names, unsigned char r = 200, unsigned char g = 30,
                    unsigned char b = 30) {
    for (const auto& n : names) writeBytes(pics + "/" + n, solidJpeg(r, g, b));
    Job job = importFolder(pics);
    ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  }

  std::shared_ptr<vision::Encoder> activeEncoder() {
    std::shared_lock lock(f.lib.mu);
    return f.lib.encoder;
  }

  int64_t indexed() {
    std::shared_lock lock(f.lib.mu);
    return f.lib.store().IndexCoverage(common::Context(), f.lib.active.Space).second;
  }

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

  EXPECT_EQ(call("ImportModel"), Json());  // the dialog was cancelled
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].title, "Install an Ondalux model ZIP");
  EXPECT_EQ(f.dialogs.asked[0].kind, DialogKind::Open);
  ASSERT_EQ(f.dialogs.asked[0].filters.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].filters[0].name, "Model packs");
  EXPECT_EQ(f.dialogs.asked[0].filters[0].patterns, std::vector<std::string>{"*.zip"});
  EXPECT_TRUE(call("Jobs").empty());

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
  int64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(models() + "/" + status["pack"].get<std::string>()))
    if (e.path().filename() != "manifest.json" && e.path().filename() != "manifest.sig") bytes += fs::file_size(e);
  EXPECT_EQ(status["installed"][0]["bytes"], bytes);
  EXPECT_EQ(status["ready"], 2);
  EXPECT_EQ(status["indexed"], 0);  // installing does not index
  EXPECT_EQ(f.lib.store().Get(common::Context(), "model"), status["pack"]);
}

// The second pack takes over only once it is open; the first one's encoder is closed then.
TEST_F(ModelTest, SwitchingPacksClosesThePreviousEncoderOnlyAfterTheNewOneOpened) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  auto first = activeEncoder();
  std::string clipPack = call("Models")["pack"];

  ASSERT_EQ(installArchive(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  Json status = call("Models");
  EXPECT_EQ(status["active"], "siglip2");
  EXPECT_THROW(first->Text(common::Context(), "red"), common::Error);
  EXPECT_NE(activeEncoder(), first);
  std::string siglipPack = status["pack"];

  // A pack damaged since it was installed fails its check and the active model stays.
  auto second = activeEncoder();
  fs::resize_file(models() + "/" + clipPack + "/image.onnx", 10);
  Job bad = wait(call("UseModel", Json::array({clipPack})));
  EXPECT_EQ(bad.State, catalog::job_state::Failed);
  EXPECT_EQ(bad.Detail, "image.onnx: model checksum or size does not match");
  EXPECT_EQ(call("Models")["pack"], siglipPack);
  EXPECT_EQ(activeEncoder(), second);
  EXPECT_NO_THROW(second->Text(common::Context(), "red"));
  EXPECT_EQ(f.lib.store().Get(common::Context(), "model"), siglipPack);
}

TEST_F(ModelTest, RemovingTheActivePackForgetsItSoTheNextStartChecksNothing) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  std::string id = call("Models")["pack"];
  auto encoder = activeEncoder();
  EXPECT_EQ(callError("RemoveModel", Json::array({std::string(64, 'A')})), "invalid pack ID");
  EXPECT_EQ(callError("RemoveModel", Json::array({"abc"})), "invalid pack ID");
  EXPECT_EQ(call("RemoveModel", Json::array({id})), Json());
  EXPECT_FALSE(fs::exists(models() + "/" + id));
  EXPECT_EQ(f.lib.store().Get(common::Context(), "model"), "");
  EXPECT_THROW(encoder->Text(common::Context(), "red"), common::Error);
  Json status = call("Models");
  EXPECT_EQ(status["active"], "");
  EXPECT_EQ(status["pack"], "");
  EXPECT_EQ(status["installed"], Json::array());
  EXPECT_EQ(call("RemoveModel", Json::array({id})), Json());  // already gone: no error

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
  EXPECT_EQ(startup->Target, "null");
  EXPECT_EQ(startup->State, catalog::job_state::Completed) << startup->Detail;
  EXPECT_EQ(call("Models")["pack"], id);

  fs::remove_all(models() + "/" + id);
  restart();
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->State, catalog::job_state::Failed);
  EXPECT_FALSE(startup->Detail.empty());
  Json status = call("Models");
  EXPECT_EQ(status["error"], startup->Detail);
  EXPECT_EQ(status["active"], "");
  EXPECT_EQ(activeEncoder(), nullptr);
  EXPECT_EQ(wait(call("Reindex")).Detail, "install a model before indexing");

  ASSERT_EQ(installArchive(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  EXPECT_EQ(call("Models")["error"], "");
}

// Only folders named by 64 lower-case hexadecimal digits with a readable manifest are packs.
TEST_F(ModelTest, TheInstalledListSkipsForeignFoldersAndCorruptManifests) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  std::string id = call("Models")["pack"];
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, id);
  fs::copy(models() + "/" + id, models() + "/" + upper);
  std::string corrupt(64, 'e');
  fs::create_directories(models() + "/" + corrupt);
  writeBytes(models() + "/" + corrupt + "/manifest.json", "{\"model\": ");
  std::string link(64, '0');
  fs::create_directory_symlink(models() + "/" + id, models() + "/" + link);

  Json status = call("Models");
  ASSERT_EQ(status["installed"].size(), 1u) << status["installed"];
  EXPECT_EQ(status["installed"][0]["id"], id);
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
    static const char kText[] = "hello";
    zip_source_t* src = zip_source_buffer(z, kText, sizeof kText - 1, 0);
    ASSERT_GE(zip_file_add(z, "hello.txt", src, ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  std::string archive = readAll(kPacks + "/siglip2.zip");
  std::string truncated = f.files / "truncated.zip";
  writeBytes(truncated, archive.substr(0, archive.size() / 2));
  ArchiveServer server(archive);
  f.lib.models.https = &server;
  vision::DownloadSpec release;
  release.Filename = "siglip2.zip";
  release.SHA256 = common::sha256Hex(archive);
  release.Bytes = static_cast<int64_t>(archive.size());
  release.InstalledBytes = static_cast<int64_t>(archive.size());
  f.lib.models.releases = {{"siglip2", release}};
  f.lib.models.address = [](const std::string& model) {
    return model == "siglip2" ? std::string("https://models.example/models/siglip2.zip") : std::string();
  };
  std::vector<uint8_t> key = f.lib.models.key;

  struct Case {
    std::string name;
    std::function<Json()> start;
    std::string message;
    std::set<std::string> left;  // what may stay beside the installed pack
  };
  std::string partial = ".download-" + release.SHA256 + ".part";
  const std::string gone(64, 'c');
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
         f.lib.models.key = vision::PrivateKey::generate().publicKey();
         installArchive(kPacks + "/siglip2.zip");
         f.lib.models.key = key;
         return Json();
       },
       "model pack has no valid Ondalux signature",
       {}},
      {"a download cut short",
       [&] {
         server.cut = archive.size() / 3;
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
         server.cut = 0;
         space.bytes = 1 << 20;
         return call("DownloadModel", Json::array({"siglip2"}));
       },
       "",
       {partial}},
  };
  for (const auto& c : cases) {
    std::set<std::string> before = entries(models());
    Json started = c.start();
    Job job = started.is_null() ? f.lib.store().Jobs(common::Context(), 1, "")[0] : wait(started);
    EXPECT_EQ(job.State, catalog::job_state::Failed) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(job.Detail, c.message) << c.name;
    }
    if (c.name == "a full disk") {
      EXPECT_EQ(job.Detail.rfind("not enough space for this model:", 0), 0u) << job.Detail;
    }
    std::set<std::string> after = entries(models());
    for (const auto& name : after) EXPECT_TRUE(before.count(name) || c.left.count(name)) << c.name << " left " << name;
    EXPECT_EQ(call("Models")["pack"], active) << c.name;
    EXPECT_EQ(activeEncoder(), encoder) << c.name;
  }
  EXPECT_EQ(callError("DownloadModel", Json::array({"other"})), "unknown model");
  Json status = call("Models");
  EXPECT_EQ(status["downloadable"], Json::array({"siglip2"}));
  EXPECT_EQ(status["downloads"]["siglip2"]["received"], archive.size() / 3);

  // The interrupted download resumes from its partial file and installs the pack.
  space.bytes = uint64_t(1) << 40;
  Job failed = f.lib.store().Jobs(common::Context(), 2, "model-download")[1];
  ASSERT_EQ(failed.Detail, "unexpected EOF");
  Job resumed = wait(call("Resume", Json::array({failed.ID})));
  EXPECT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  EXPECT_EQ(resumed.Kind, "model-download");
  EXPECT_EQ(resumed.Target, "\"siglip2\"");
  EXPECT_EQ(call("Models")["active"], "siglip2");
  EXPECT_FALSE(fs::exists(models() + "/" + partial));
}

TEST_F(ModelTest, WithoutATrustedKeyNothingInstallsAndTheStatusSaysSo) {
  f.lib.models.key.clear();
  EXPECT_EQ(call("Models")["configured"], false);
  f.dialogs.answers.push_back({kPacks + "/clip.zip"});
  EXPECT_EQ(callError("ImportModel"), "this build has no model signing trust key");
  EXPECT_EQ(callError("DownloadModel", Json::array({"clip"})), "this build has no model signing trust key");
  EXPECT_TRUE(call("Jobs").empty());
}

// With a model active, an import indexes and assigns what it reads; reindexing then reuses the
// stored vectors (it reads no photo again) and applies the current rules.
TEST_F(ModelTest, ImportIndexesPhotosAndReindexingReassignsWithoutEncodingAgain) {
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  auto ids = colourCategories({"red", "blue"});
  writeBytes(pics + "/red.jpg", solidJpeg(220, 20, 20));
  writeBytes(pics + "/blue.jpg", solidJpeg(20, 20, 220));
  Job imported = wait(Json(importPaths(f.lib, {pics})));
  ASSERT_EQ(imported.State, catalog::job_state::Completed) << imported.Detail;
  EXPECT_EQ(indexed(), 2);
  auto photos = photosByName();
  EXPECT_EQ(photos["red.jpg"].Category, ids["red"]);
  EXPECT_EQ(photos["blue.jpg"].Category, ids["blue"]);
  ASSERT_TRUE(photos["red.jpg"].Distance.has_value());
  EXPECT_EQ(photos["red.jpg"].Space, f.lib.active.Space);

  // Any read of the originals would now fail: their content no longer matches the catalog.
  writeBytes(pics + "/red.jpg", solidJpeg(20, 220, 20));
  writeBytes(pics + "/blue.jpg", solidJpeg(20, 220, 20));
  // Both rules now describe blue; on a tie the earlier category wins.
  catalog::Category red = f.lib.store().Categories(common::Context())[0];
  ASSERT_EQ(red.ID, ids["red"]);
  red.Query = "a photo of something blue";
  f.lib.store().SaveCategory(common::Context(), red);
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
  importPhotos({"manual.jpg", "changed.jpg", "plain.jpg"}, 220, 20, 20);
  auto ids = colourCategories({"red", "blue"});
  auto photos = photosByName();
  f.lib.store().Assign(common::Context(), photos["manual.jpg"].ID, catalog::Assignment{ids["blue"], true, {}, ""},
                       false);
  writeBytes(pics + "/changed.jpg", solidJpeg(20, 20, 220));
  ASSERT_EQ(installArchive(kPacks + "/clip.zip").State, catalog::job_state::Completed);

  Job job = wait(call("Reindex"));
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
  std::string problem = ondalux::testing::withCatalogFile(f.lib.store(), [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT problem FROM analysis_failures WHERE photo_id = ?");
    st.bind(1, photos["changed.jpg"].ID);
    return st.executeStep() ? st.getColumn(0).getString() : std::string();
  });
  EXPECT_EQ(problem, "original changed; rescan source");

  // The original back as it was recorded, and a stale failure on a photo with a vector: both
  // records go with the next pass.
  writeBytes(pics + "/changed.jpg", solidJpeg(220, 20, 20));
  f.lib.store().SetAnalysisFailure(common::Context(), photos["plain.jpg"].ID, f.lib.active.Space, "stale");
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
  ASSERT_TRUE(ondalux::testing::eventually([&] { return indexed() >= 1; }, kPatience));
  f.lib.Cancel();
  Job cancelled = wait(job);
  EXPECT_EQ(cancelled.State, catalog::job_state::Cancelled);
  int64_t kept = indexed();
  EXPECT_GE(kept, 1);
  EXPECT_LT(kept, 6);
}

// A long index run holds the service lock only to copy the encoder: an exclusive taker (a
// search) and a status call get through while it runs.
TEST_F(ModelTest, ExclusiveTakersAndTheStatusAnswerWhileASlowIndexRuns) {
  importPhotos({"vivid.jpg"}, 255, 0, 0);
  ASSERT_EQ(installArchive(kPacks + "/clip-slow.zip").State, catalog::job_state::Completed);
  Json job = call("Reindex");
  std::string id = job["id"];
  auto exclusive = std::async(std::launch::async, [&] { std::unique_lock lock(f.lib.mu); });
  ASSERT_EQ(exclusive.wait_for(kPatience), std::future_status::ready);
  auto status = std::async(std::launch::async, [&] { return call("Models"); });
  ASSERT_EQ(status.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(status.get()["active"], "clip");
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
  std::string space = f.lib.active.Space;
  f.lib.ServiceShutdown();  // the catalog belongs to the child until it is killed

  pid_t pid = ::fork();
  if (pid == 0) {
    ondalux::testing::ScriptedDialogs dialogs;
    ondalux::testing::RecordedEvents events;
    Library lib(dialogs, events, f.data.path());
    lib.models.runtime = ONDALUX_ORT_LIBRARY;
    try {
      lib.ServiceStartup();
      std::string check = lib.jobRunner().RunningID();
      if (!check.empty()) ondalux::testing::finished(lib.jobRunner(), lib.store(), check);
      lib.operations().call(common::Context(), "Reindex", Json::array());
    } catch (...) {
      ::_exit(1);
    }
    for (;;) ::pause();
  }
  auto reader = catalog::Store::connect(f.data.path(), true);
  auto done = [&] { return reader->IndexCoverage(common::Context(), space).second; };
  bool some = ondalux::testing::eventually(
      [&] {
        try {
          return done() >= 2;
        } catch (const std::exception&) {
          return false;  // busy while the child writes
        }
      },
      kPatience);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(some) << "the child did not index";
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
  for (const auto& [name, photo] : photosByName())
    if (stored.count(photo.ID)) writeBytes(pics + "/" + name, solidJpeg(0, 0, 0));
  Job resumed = wait(call("Resume", Json::array({interrupted["id"]})));
  EXPECT_EQ(resumed.State, catalog::job_state::Completed) << resumed.Detail;
  EXPECT_EQ(resumed.Processed, 6);
  EXPECT_EQ(indexed(), 6);
  int64_t rows = ondalux::testing::withCatalogFile(
      f.lib.store(), [&](SQLite::Database& db) { return db.execAndGet("SELECT count(*) FROM embeddings").getInt64(); });
  EXPECT_EQ(rows, 6);
}

#ifdef ONDALUX_DEV_KEYS
TEST_F(ModelTest, DevelopmentBuildsInstallTheDemoPackFromBesideTheProgram) {
  f.lib.models.demo = f.files / "missing.zip";
  EXPECT_EQ(callError("InstallDemoModel"), "the demo model is not built beside this program");
  f.lib.models.demo = kPacks + "/clip.zip";
  Job job = wait(call("InstallDemoModel"));
  EXPECT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  EXPECT_EQ(call("Models")["active"], "clip");
}
#endif

}  // namespace
}  // namespace ondalux::app
