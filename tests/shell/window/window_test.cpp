// The real window under a private X server, driven through WebKitWebDriver.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spng.h>

#include <fstream>
#include <future>
#include <set>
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

class WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    XServer& x = XServer::get();
    if (x.display().empty()) GTEST_SKIP() << "no X server could be started: " << x.failure();
    env_ = {{"DISPLAY", x.display()},        {"ONDALUX_DATA_DIR", dir_ / "data"},
            {"ONDALUX_WEBDRIVER", "1"},      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"GSETTINGS_BACKEND", "memory"}, {"XAUTHORITY", "/dev/null"}};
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
  // The page's background, and its first box drawn where the style sheet puts it. A busy
  // machine may show the load finished a frame or two before it is painted.
  auto painted = [](const Image& img) { return near(img.at(10, 10), 0x1d3557) && near(img.at(140, 140), 0xe63946); };
  Image shot = decodePNG(driver_->screenshot());
  ASSERT_EQ(shot.width, 1180u);
  ASSERT_EQ(shot.height, 780u);
  for (int i = 0; i < 100 && !painted(shot); ++i) {
    std::this_thread::sleep_for(50ms);
    shot = decodePNG(driver_->screenshot());
  }
  EXPECT_TRUE(painted(shot));
  EXPECT_EQ(driver_->sync("return [location.href, document.title]"),
            json::array({"ondalux-app://app/", "window test page"}));
  // The webview keeps its profile inside the data directory, not in the user's home.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data/WebView"));
}

TEST_F(WindowTest, KeepsItsMinimumSize) {
  EXPECT_EQ(driver_->rect(), json({{"x", 0}, {"y", 0}, {"width", 1180}, {"height", 780}}));
  struct Case {
    int width, height, wantWidth, wantHeight;
  };
  const Case cases[] = {{400, 300, 720, 500}, {900, 600, 900, 600}, {700, 900, 720, 900}, {720, 500, 720, 500}};
  for (const auto& c : cases) {
    json r = driver_->resize(c.width, c.height);
    EXPECT_EQ(r["width"], c.wantWidth) << c.width << "x" << c.height;
    EXPECT_EQ(r["height"], c.wantHeight) << c.width << "x" << c.height;
  }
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
      {"unknown operation",
       {{"name", "NoSuchOperation"}, {"args", json::array()}},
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
    if (c.csp) EXPECT_EQ(h.value("content-security-policy", ""), kCSP);
    else EXPECT_FALSE(h.contains("content-security-policy"));
    EXPECT_EQ(h.value("cache-control", "") == "no-store" && h.value("x-content-type-options", "") == "nosniff",
              c.mediaHeaders)
        << h.dump();
    if (c.method != "HEAD") {
      std::string body = bytesOf(r["body"].get<std::string>());
      EXPECT_EQ(body.substr(0, c.bodyPrefix.size()), c.bodyPrefix);
    }
  }
}

TEST_F(WindowTest, NavigationAwayFromTheInterfaceIsRefused) {
  // A local file would load at once if the view were allowed to go there.
  const std::string file = dir_ / "page.html";
  std::ofstream(file) << "<title>elsewhere</title>";
  for (const std::string& url : {"file://" + file, std::string("ondalux-app://other/")}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(driver_->navigate(url, 1500ms), "ondalux-app://app/");
  }
  EXPECT_EQ(driver_->sync("return document.title"), "window test page");
}

TEST_F(WindowTest, RequestPathsArePercentDecoded) {
  json r = driver_->async(
      "Promise.all(['/page%2Ecss', '/no%20such', '/media/thumb/%2E%2E'].map(p => fetch(p).then(res => res.status)))"
      ".then(done);");
  EXPECT_EQ(r, json::array({200, 404, 404}));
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
      {"first valid address wins",
       {"x", "ondalux://asset/not-an-id", "ONDALUX://asset/" + first, "ondalux://asset/" + second},
       first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secondLaunch(c.args), 0);
    EXPECT_EQ(driver_->call({{"name", "LaunchPhoto"}})["ok"], json(c.launched).dump());
    // Handed over once: the next poll finds nothing.
    EXPECT_EQ(driver_->call({{"name", "LaunchPhoto"}})["ok"], "\"\"");
  }
}

TEST_F(WindowTest, OperationsAskThroughNativeFileChoosers) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // xdotool commands, run one by one on the focused chooser
    bool saved;
  };
  const std::string target = dir_ / "backup.sqlite3";
  const Case cases[] = {
      {"cancelled", {"key Escape"}, false},
      {"a path typed in", {"key --clearmodifiers ctrl+a", "type --delay 10 " + target, "key Return"}, true},
  };
  const std::string x = "DISPLAY=" + env_["DISPLAY"] + " XAUTHORITY=/dev/null timeout 20 xdotool ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call stays pending while the chooser is open, so start it without waiting.
    driver_->sync(
        "window.answer = null; window.webkit.messageHandlers.ondalux.postMessage({name: 'Backup', args: []})"
        ".then(r => window.answer = {ok: r}, e => window.answer = {rejected: e.message});");
    std::string find = x + "search --sync --onlyvisible --name 'Back up your catalog' windowfocus --sync";
    ASSERT_EQ(std::system(find.c_str()), 0);
    for (const auto& k : c.keys) ASSERT_EQ(std::system((x + k).c_str()), 0) << k;
    json answer;
    for (int i = 0; i < 500 && (answer = driver_->sync("return window.answer")).is_null(); ++i)
      std::this_thread::sleep_for(20ms);
    // The backup answers the file it wrote, and nothing when the chooser was cancelled.
    EXPECT_EQ(answer, json({{"ok", c.saved ? json(target).dump() : "null"}}));
    EXPECT_EQ(std::filesystem::exists(target), c.saved);
  }
  std::ifstream in(target);
  std::string header(15, '\0');
  in.read(header.data(), 15);
  EXPECT_EQ(header, "SQLite format 3");
}

// The chooser opens in the user's Pictures folder: accepting the proposed name at once saves
// the backup there.
TEST_F(WindowTest, ANativeChooserStartsInThePicturesFolder) {
  const std::string home = dir_ / "home";
  std::filesystem::create_directories(home + "/Pictures");
  std::filesystem::create_directories(home + "/.config");
  std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
  driver_.reset();
  env_["HOME"] = home;
  driver_.emplace(ONDALUX_WINDOW_HOST, std::vector<std::string>{}, env_);
  driver_->sync(
      "window.answer = null; window.webkit.messageHandlers.ondalux.postMessage({name: 'Backup', args: []})"
      ".then(r => window.answer = {ok: r}, e => window.answer = {rejected: e.message});");
  const std::string x = "DISPLAY=" + env_["DISPLAY"] + " XAUTHORITY=/dev/null timeout 20 xdotool ";
  std::string find = x + "search --sync --onlyvisible --name 'Back up your catalog' windowfocus --sync";
  ASSERT_EQ(std::system(find.c_str()), 0);
  ASSERT_EQ(std::system((x + "key Return").c_str()), 0);
  json answer;
  for (int i = 0; i < 500 && (answer = driver_->sync("return window.answer")).is_null(); ++i)
    std::this_thread::sleep_for(20ms);
  const std::string saved = home + "/Pictures/ondalux-library.sqlite3";
  EXPECT_EQ(answer, json({{"ok", json(saved).dump()}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(saved));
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

  // Only a drop on the quick-add target reaches the service as an import and only one on the
  // categorise target stages a pick; the others, made first, would show up as a second job or
  // an event if they went anywhere.
  struct Case {
    const char* name;
    int x, y;
  };
  const Case cases[] = {
      {"some other element", 660, 140},
      {"no element with an id", 900, 600},
      {"child of the categorise target", 330, 50},
      {"quick add", 140, 140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Small steps with pauses, so both programs see the drag start, enter and move.
    std::string cmd = "xdotool mousemove 1360 160 mousedown 1 sleep 0.1";
    for (int step = 1; step <= 16; ++step) {
      int x = 1360 + (c.x - 1360) * step / 16, y = 160 + (c.y - 160) * step / 16;
      cmd += " mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.02";
    }
    cmd += " sleep 0.3 mouseup 1";
    std::string full = "DISPLAY=" + env_["DISPLAY"] + " XAUTHORITY=/dev/null " + cmd;
    ASSERT_EQ(std::system(full.c_str()), 0);
  }
  auto call = [&](const char* name) { return json::parse(driver_->call({{"name", name}})["ok"].get<std::string>()); };
  json jobs;
  for (int i = 0; i < 500 && ((jobs = call("Jobs")).empty() || jobs[0]["state"] == "running"); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0]["kind"], "import");
  std::set<std::string> added;
  for (const auto& source : call("Sources")) added.insert(source["path"].get<std::string>());
  EXPECT_EQ(added, (std::set<std::string>{a, b}));
  EXPECT_EQ(driver_->sync("return window.received.filter(([name]) => name === 'import-error')"), json::array());
  // The drop on the categorise target (on a child of it) staged both files as one pick.
  EXPECT_EQ(driver_->sync("return window.received.filter(([name]) => name === 'categorize-pick')"
                          ".map(([, d]) => [JSON.parse(d).files, JSON.parse(d).folders])"),
            json::array({json::array({2, 0})}));
  // The drops went to the application, not into the page: it stayed where it was.
  EXPECT_EQ(driver_->sync("return location.href"), "ondalux-app://app/");
}

TEST(WindowProgram, ServesItsOwnInterface) {
  XServer& x = XServer::get();
  if (x.display().empty()) GTEST_SKIP() << "no X server could be started: " << x.failure();
  TempDir dir;
  WebDriver driver(std::string(ONDALUX_BINARY_DIR) + "/ondalux", {},
                   {{"DISPLAY", x.display()},
                    {"XAUTHORITY", "/dev/null"},
                    {"ONDALUX_DATA_DIR", dir / "data"},
                    {"ONDALUX_WEBDRIVER", "1"},
                    {"GSETTINGS_BACKEND", "memory"},
                    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  EXPECT_EQ(driver.sync("return [location.href, document.title]"), json::array({"ondalux-app://app/", "Ondalux"}));
  // Every script and style sheet the page names is served by the window's scheme handler.
  json statuses = driver.async(
      "const urls = [...document.scripts].map(s => s.src).concat("
      "  [...document.querySelectorAll('link[rel=stylesheet]')].map(l => l.href)).filter(u => u);"
      "Promise.all(urls.map(u => fetch(u).then(r => r.status))).then(done);");
  for (const auto& st : statuses) EXPECT_EQ(st, 200);
  EXPECT_EQ(driver.call({{"name", "Jobs"}, {"args", json::array()}}), json({{"ok", "[]"}}));
  // With the built interface, its scripts run under the content security policy and render.
  json rendered = driver.async(
      "const root = document.getElementById('root'); if (!root) { done(null); } else {"
      "  const t = Date.now(); (function wait() { if (root.children.length || Date.now() - t > 10000) done(root.children.length);"
      "  else setTimeout(wait, 20); })(); }");
  if (!rendered.is_null()) {
    EXPECT_GT(rendered.get<int>(), 0);
  }
}

// The second launch is answered at once although the first instance is still starting (a
// backup and upgrade of a large catalog can take minutes); its photo waits for the page.
TEST(WindowStartup, ASecondLaunchDuringASlowStartUpIsHandedOver) {
  XServer& x = XServer::get();
  if (x.display().empty()) GTEST_SKIP() << "no X server could be started: " << x.failure();
  TempDir dir;
  const std::string hold = dir / "hold", photo = "5b1f0c3e-8a2d-4e67-b9c4-1d0e7f3a6b28";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  std::map<std::string, std::string> env = {
      {"DISPLAY", x.display()},   {"XAUTHORITY", "/dev/null"},     {"ONDALUX_DATA_DIR", dir / "data"},
      {"ONDALUX_WEBDRIVER", "1"}, {"GSETTINGS_BACKEND", "memory"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  std::map<std::string, std::string> held = env;
  held["WINDOW_HOST_HOLD_STARTUP"] = hold;
  // The session begins only once the window shows, after the start-up has been let go.
  auto first = std::async(std::launch::async, [&] {
    return std::make_unique<WebDriver>(ONDALUX_WINDOW_HOST, std::vector<std::string>{}, held);
  });
  // The open returns once the first instance's start-up waits on the pipe: it listens by then.
  int release = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(release, 0);
  std::optional<int> status;
  {
    Child second({ONDALUX_WINDOW_HOST, "ondalux://asset/" + photo}, env);
    status = second.waitExit(60s);
  }
  ::close(release);
  std::unique_ptr<WebDriver> driver = first.get();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(driver->call({{"name", "LaunchPhoto"}})["ok"], json(photo).dump());
}

TEST(WindowStartup, FailuresArePrintedWithATimeAndEndWithStatusOne) {
  XServer& x = XServer::get();
  if (x.display().empty()) GTEST_SKIP() << "no X server could be started: " << x.failure();
  TempDir dir;
  std::ofstream(dir / "plain-file") << "not a folder";
  struct Case {
    const char* name;
    std::string dataDir;
    std::string message;  // expected after the time prefix; empty: any catalog error
  };
  const Case cases[] = {
      {"relative data directory", "relative/dir", "ONDALUX_DATA_DIR must be absolute"},
      {"catalog cannot be opened", dir / "plain-file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir / "stderr.txt";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::optional<int> status;
    {
      Child app({std::string(ONDALUX_BINARY_DIR) + "/ondalux"},
                {{"DISPLAY", x.display()},
                 {"XAUTHORITY", "/dev/null"},
                 {"ONDALUX_DATA_DIR", c.dataDir},
                 {"GSETTINGS_BACKEND", "memory"},
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                -1, fd);
      status = app.waitExit(20s);
    }
    ::close(fd);
    EXPECT_EQ(status, 1);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    // "2026/01/31 12:34:56 message"
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '/' && line[7] == '/' &&
                line[10] == ' ' && line[13] == ':' && line[16] == ':' && line[19] == ' ')
        << line;
    if (!c.message.empty()) EXPECT_EQ(line.substr(20), c.message);
    else EXPECT_GT(line.size(), 20u);
  }
}

}  // namespace
}  // namespace ondalux::testing
