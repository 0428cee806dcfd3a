#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <shared_mutex>
#include <thread>

#include "app/services.h"
#include "common/files.h"
#include "common/util.h"
#include "fakes.h"
#include "fixture.h"
#include "library/fixtures.h"
#include "vision/https.h"
#include "vision/signing.h"

namespace ondalux::app {
namespace {

using catalog::Job;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using ondalux::testing::writeBytes;

const std::string kPacks = std::string(ONDALUX_BINARY_DIR) + "/test-packs";
constexpr auto kPatience = std::chrono::seconds(60);

// A photo of one colour, so the generated colour packs place it predictably.
std::string solidJpeg(unsigned char r, unsigned char g, unsigned char b, int w = 48, int h = 32) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    head.status = from ? 206 : 200;
    head.length = static_cast<int64_t>(archive_.size() - from);
    if (from)
      head.contentRange = "bytes " + std::to_string(from) + "-" + std::to_string(archive_.size() - 1) + "/" +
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

class ModelTest : public ::testing::Test {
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
    std::string id = f.lib.jobs().RunningID();
    if (!id.empty()) startup = ondalux::testing::finished(f.lib.jobs(), f.lib.store(), id);
  }

  void restart() {
    f.lib.ServiceShutdown();
    startup.reset();
    start();
  }

  Json call(const std::string& name, Json args = Json::array()) {
    return f.lib.operations().call(common::Context(), name, args);
  }

  std::string callError(const std::string& name, Json args = Json::array()) {
    try {
      call(name, args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  Job wait(const Json& job) {
    return ondalux::testing::finished(f.lib.jobs(), f.lib.store(), job.at("id").get<std::string>());
  }

  Job install(const std::string& archive) {
    f.dialogs.answers.push_back({archive});
    return wait(call("ImportModel"));
  }

  std::string models() const { return f.data.path() + "/models"; }

  void importPhotos(const std::vector<std::string>& names, unsigned char r = 200, unsigned char g = 30,
                    unsigned char b = 30) {
    for (const auto& n : names) writeBytes(pics + "/" + n, solidJpeg(r, g, b));
    Job job = wait(Json(importPaths(f.lib, {pics})));
    ASSERT_EQ(job.State, catalog::job_state::Completed) << job.Detail;
  }

  std::shared_ptr<vision::Encoder> activeEncoder() {
    std::shared_lock lock(f.lib.mu);
    return f.lib.encoder;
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
  Job job = install(kPacks + "/clip.zip");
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
  ASSERT_EQ(install(kPacks + "/clip.zip").State, catalog::job_state::Completed);
  auto first = activeEncoder();
  std::string clipPack = call("Models")["pack"];

  ASSERT_EQ(install(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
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
  ASSERT_EQ(install(kPacks + "/clip.zip").State, catalog::job_state::Completed);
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
  ASSERT_EQ(install(kPacks + "/clip.zip").State, catalog::job_state::Completed);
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

  ASSERT_EQ(install(kPacks + "/siglip2.zip").State, catalog::job_state::Completed);
  EXPECT_EQ(call("Models")["error"], "");
}

// Only folders named by 64 lower-case hexadecimal digits with a readable manifest are packs.
TEST_F(ModelTest, TheInstalledListSkipsForeignFoldersAndCorruptManifests) {
  ASSERT_EQ(install(kPacks + "/clip.zip").State, catalog::job_state::Completed);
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
  ASSERT_EQ(install(kPacks + "/clip.zip").State, catalog::job_state::Completed);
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
      {"a ZIP that is not a pack", [&] { return install(notPack), Json(); }, "missing or oversized manifest.json", {}},
      {"a truncated archive", [&] { return install(truncated), Json(); },
       "open " + truncated + ": Not a zip archive", {}},
      {"a pack signed by another key",
       [&] {
         f.lib.models.key = vision::PrivateKey::generate().publicKey();
         install(kPacks + "/siglip2.zip");
         f.lib.models.key = key;
         return Json();
       },
       "model pack has no valid Ondalux signature", {}},
      {"a download cut short",
       [&] {
         server.cut = archive.size() / 3;
         return call("DownloadModel", Json::array({"siglip2"}));
       },
       "unexpected EOF", {partial}},
      {"a pack removed while the page shows it",
       [&] { return call("UseModel", Json::array({gone})); },
       "open " + models() + "/" + gone + ": No such file or directory", {}},
      {"a full disk",
       [&] {
         server.cut = 0;
         space.bytes = 1 << 20;
         return call("DownloadModel", Json::array({"siglip2"}));
       },
       "", {partial}},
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
    for (const auto& name : after)
      EXPECT_TRUE(before.count(name) || c.left.count(name)) << c.name << " left " << name;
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

}  // namespace
}  // namespace ondalux::app
