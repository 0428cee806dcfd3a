// The real window under a private X server, driven through WebKitWebDriver.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spng.h>

#include <fstream>
#include <sstream>

#include "shell/asset_cases.h"
#include "shell/window/harness.h"
#include "test_util.h"

namespace ondalux::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

Image decodePNG(const std::string& base64) {
  std::string png(base64.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                          reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (n < 0) throw std::runtime_error("screenshot is not base64");
  png.resize(static_cast<size_t>(n));
  Image img;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  bool ok = spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  if (ok) {
    img.rgba.resize(size);
    ok = spng_decode_image(ctx, img.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    img.width = ihdr.width;
    img.height = ihdr.height;
  }
  spng_ctx_free(ctx);
  if (!ok) throw std::runtime_error("screenshot is not a PNG");
  return img;
}

bool near(const uint8_t* px, uint32_t rgb) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 8; };
  return close(px[0], (rgb >> 16) & 0xff) && close(px[1], (rgb >> 8) & 0xff) && close(px[2], rgb & 0xff);
}

// fetch bodies come back one character per byte; JSON carries them as UTF-8.
std::string bytesOf(const std::string& utf8) {
  std::string bytes;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xc0 && i + 1 < utf8.size()) {
      bytes.push_back(static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f)));
    } else {
      bytes.push_back(static_cast<char>(c));
    }
  }
  return bytes;
}

std::vector<json> readLines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(json::parse(line));
  return lines;
}

class WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    XServer& x = XServer::get();
    if (x.display().empty()) GTEST_SKIP() << "no X server could be started: " << x.failure();
    env_ = {{"DISPLAY", x.display()},
            {"ONDALUX_DATA_DIR", dir_ / "data"},
            {"ONDALUX_WEBDRIVER", "1"},
            {"ONDALUX_TEST_DROP_LOG", dir_ / "drops.log"},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"GSETTINGS_BACKEND", "memory"},
            {"XAUTHORITY", "/dev/null"}};
    driver_.emplace(ONDALUX_WINDOW_HOST, std::vector<std::string>{}, env_);
  }

  /// Starts the program once more with ARGS; returns its exit status (-1: still running).
  int secondLaunch(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ONDALUX_WINDOW_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    Child second(argv, env_);
    return second.waitExit(20s).value_or(-1);
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::optional<WebDriver> driver_;
};

TEST_F(WindowTest, RendersThePageAtItsInitialSize) {
  Image shot = decodePNG(driver_->screenshot());
  ASSERT_EQ(shot.width, 1180u);
  ASSERT_EQ(shot.height, 780u);
  // The page's background, and its first box drawn where the style sheet puts it.
  EXPECT_TRUE(near(shot.at(10, 10), 0x1d3557));
  EXPECT_TRUE(near(shot.at(140, 140), 0xe63946));
  EXPECT_EQ(driver_->sync("return [location.href, document.title]"), json::array({"ondalux-app://app/", "window test page"}));
}

TEST_F(WindowTest, CallsRoundTripThroughTheBridge) {
  struct Case {
    const char* name;
    json message;
    json expect;  // {"ok": parsed result} or {"rejected": message}
  };
  const Case cases[] = {
      {"jobs of an empty catalog", {{"name", "Jobs"}, {"args", json::array()}}, {{"ok", json::array()}}},
      {"args may be left out", {{"name", "Jobs"}}, {{"ok", json::array()}}},
      {"nothing launched", {{"name", "LaunchPhoto"}, {"args", json::array()}}, {{"ok", ""}}},
      {"unknown operation", {{"name", "NoSuchOperation"}, {"args", json::array()}},
       {{"rejected", "unknown operation NoSuchOperation"}}},
      {"name missing", {{"args", json::array()}}, {{"rejected", "malformed call"}}},
      {"args not a list", {{"name", "Jobs"}, {"args", "x"}}, {{"rejected", "malformed call"}}},
      {"not an object", "Jobs", {{"rejected", "malformed call"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = driver_->call(c.message);
    if (answer.contains("ok")) answer["ok"] = json::parse(answer["ok"].get<std::string>());
    EXPECT_EQ(answer, c.expect);
  }
}

TEST_F(WindowTest, ManyConcurrentCallsAllAnswer) {
  json answer = driver_->async(
      "const h = window.webkit.messageHandlers.ondalux;"
      "Promise.all(Array.from({length: 40}, (_, i) => h.postMessage({name: i % 2 ? 'Jobs' : 'Nope', args: []})"
      "  .then(r => 'ok:' + r, e => 'error:' + e.message))).then(done);");
  ASSERT_EQ(answer.size(), 40u);
  for (size_t i = 0; i < answer.size(); ++i)
    EXPECT_EQ(answer[i], i % 2 ? "ok:[]" : "error:unknown operation Nope") << i;
}

TEST_F(WindowTest, SchemeHandlerAnswersEveryAssetCase) {
  for (const AssetCase& c : assetCases()) {
    SCOPED_TRACE(c.name);
    json r = driver_->async(
        "const [method, target] = arguments;"
        "fetch(target, {method, body: method === 'POST' ? 'x' : undefined}).then(async res => {"
        "  const body = new Uint8Array(await res.arrayBuffer());"
        "  done({status: res.status, headers: Object.fromEntries(res.headers),"
        "        body: Array.from(body.slice(0, 64), b => String.fromCharCode(b)).join('')});"
        "}, e => done({failed: String(e)}));",
        json::array({c.method, c.target}));
    ASSERT_FALSE(r.contains("failed")) << r.dump();
    EXPECT_EQ(r["status"], c.status);
    const json& h = r["headers"];
    EXPECT_TRUE(h.value("content-type", "").starts_with(c.contentType)) << h.dump();
    if (c.csp)
      EXPECT_EQ(h.value("content-security-policy", ""), kCSP);
    else
      EXPECT_FALSE(h.contains("content-security-policy"));
    EXPECT_EQ(h.value("cache-control", "") == "no-store" && h.value("x-content-type-options", "") == "nosniff",
              c.mediaHeaders)
        << h.dump();
    if (c.method != "HEAD") {
      std::string body = bytesOf(r["body"].get<std::string>());
      EXPECT_EQ(body.substr(0, c.bodyPrefix.size()), c.bodyPrefix);
    }
  }
}

TEST_F(WindowTest, SecondLaunchHandsItsPhotoToTheRunningWindow) {
  const std::string first = "3f1c2b7a-9d4e-4a51-8c7b-2e6f0a9d1b35", second = "7a0e4c19-5b2d-4f83-9e61-c4d8b2a7f3e0";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string launched;
  };
  const Case cases[] = {
      {"no photo address", {"--something"}, ""},
      {"invalid address", {"ondalux://asset/" + first + "/"}, ""},
      {"first valid address wins", {"x", "ondalux://asset/not-an-id", "ONDALUX://asset/" + first, "ondalux://asset/" + second}, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secondLaunch(c.args), 0);
    EXPECT_EQ(driver_->call({{"name", "LaunchPhoto"}})["ok"], json(c.launched).dump());
    // Handed over once: the next poll finds nothing.
    EXPECT_EQ(driver_->call({{"name", "LaunchPhoto"}})["ok"], "\"\"");
  }
}

TEST_F(WindowTest, FileDropsAreRoutedByTheElementUnderThePointer) {
  const std::string a = dir_ / "a.jpg", b = dir_ / "b c é.png";
  std::ofstream(a) << "x";
  std::ofstream(b) << "y";
  // The drag source sits right of the window (which Xvfb, with no window manager, puts at 0,0).
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Child source({ONDALUX_DRAG_SOURCE, "1300", "100", a, b}, env_, ready[1]);
  ::close(ready[1]);
  char line[16] = {};
  ASSERT_GT(::read(ready[0], line, sizeof line - 1), 0);
  ::close(ready[0]);

  struct Case {
    const char* name;
    int x, y;
    std::string id;
  };
  const Case cases[] = {
      {"quick add", 140, 140, "ondalux-quick-add"},
      {"child of the categorise target", 330, 50, "ondalux-categorize-drop"},
      {"some other element", 660, 140, "elsewhere"},
      {"no element with an id", 900, 600, ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = "xdotool mousemove 1360 160 mousedown 1";
    for (int step = 1; step <= 8; ++step) {
      int x = 1360 + (c.x - 1360) * step / 8, y = 160 + (c.y - 160) * step / 8;
      cmd += " sleep 0.03 mousemove " + std::to_string(x) + " " + std::to_string(y);
    }
    cmd += " sleep 0.2 mouseup 1";
    std::string full = "DISPLAY=" + env_["DISPLAY"] + " XAUTHORITY=/dev/null " + cmd;
    ASSERT_EQ(std::system(full.c_str()), 0);
    std::vector<json> drops;
    for (int i = 0; i < 500 && (drops = readLines(dir_ / "drops.log")).size() <= seen; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(drops.size(), seen + 1);
    seen = drops.size();
    EXPECT_EQ(drops.back(), json({{"id", c.id}, {"paths", {a, b}}}));
  }
  // The drops went to the application, not into the page: it stayed where it was.
  EXPECT_EQ(driver_->sync("return location.href"), "ondalux-app://app/");
}

}  // namespace
}  // namespace ondalux::testing
