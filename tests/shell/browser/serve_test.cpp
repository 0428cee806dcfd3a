#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "serve_process.h"
#include "shell/asset_cases.h"
#include "test_util.h"

namespace ondalux::testing {
namespace {

using Json = nlohmann::json;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Reads /events on its own thread until the server ends the stream.
class EventReader {
public:
  explicit EventReader(const Served& s) : client_(s.client()) {
    thread_ = std::thread([this] {
      client_.Get("/events", [this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return true;
      });
    });
  }
  ~EventReader() { thread_.join(); }  // the server closes every stream when it stops

  /// Waits until the stream holds TEXT; the stream so far.
  std::string waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return text_.find(text) != std::string::npos; });
    return text_;
  }

private:
  httplib::Client client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

/// Calls an operation on its own thread (it may wait on a dialog).
class PendingCall {
public:
  PendingCall(const Served& s, const std::string& name) {
    thread_ = std::thread([&s, name, this] {
      auto r = s.call(name);
      status_ = r ? r->status : -1;
      body_ = r ? r->body : "";
    });
  }
  /// The HTTP status and body of the answer.
  std::pair<int, std::string> result() {
    thread_.join();
    return {status_, body_};
  }

private:
  std::thread thread_;
  int status_ = 0;
  std::string body_;
};

Json waitForDialog(const Served& s) {
  for (int i = 0; i < 2000; ++i) {
    auto r = s.client().Get("/dialogs");
    if (r && r->status == 200) {
      Json list = Json::parse(r->body);
      if (!list.empty()) return list;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Json::array();
}

class Serve : public ::testing::Test {
protected:
  TempDir data, files;
};

TEST_F(Serve, PrintsItsAddressOnceAndAnswersOnlyTheToken) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    int status;
  } cases[] = {
      {"no token", {{"Host", host}}, "/", 401},
      {"wrong bearer", {{"Host", host}, {"Authorization", "Bearer " + std::string(64, '0')}}, "/", 401},
      {"bearer of another scheme", {{"Host", host}, {"Authorization", "Basic " + s.token}}, "/", 401},
      {"short bearer", {{"Host", host}, {"Authorization", "Bearer " + s.token.substr(1)}}, "/", 401},
      {"bearer", {{"Host", host}, {"Authorization", "Bearer " + s.token}}, "/", 200},
      {"wrong cookie", {{"Host", host}, {"Cookie", "ondalux_token=" + std::string(64, 'a')}}, "/", 401},
      {"cookie among others", {{"Host", host}, {"Cookie", "theme=dark; ondalux_token=" + s.token}}, "/", 200},
      {"token in a non-root query", {{"Host", host}}, "/index.html?token=" + s.token, 401},
      {"wrong start token", {{"Host", host}}, "/?token=" + std::string(64, '1'), 401},
      {"localhost host", {{"Host", "localhost:" + std::to_string(s.port)}, {"Authorization", "Bearer " + s.token}}, "/", 200},
      {"foreign host", {{"Host", "attacker.example:" + std::to_string(s.port)}, {"Authorization", "Bearer " + s.token}}, "/", 403},
      {"host without port", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + s.token}}, "/", 403},
      {"other port", {{"Host", "127.0.0.1:1"}, {"Authorization", "Bearer " + s.token}}, "/", 403},
      {"events need the token too", {{"Host", host}}, "/events", 401},
      {"dialogs need the token too", {{"Host", host}}, "/dialogs", 401},
      {"folders need the token too", {{"Host", host}}, "/fs?path=/", 401},
  };
  for (const auto& c : cases) {
    httplib::Client cli("127.0.0.1", s.port);
    auto r = cli.Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
}

TEST_F(Serve, TheStartAddressSetsAStrictCookieAndRedirects) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  httplib::Client cli("127.0.0.1", s.port);
  auto r = cli.Get("/?token=" + s.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, "ondalux_token=" + s.token + "; HttpOnly; SameSite=Strict; Path=/");
  auto page = cli.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Ondalux"), std::string::npos);
}

TEST_F(Serve, CallsUseTheEnvelopeAndRefuseBadRequests) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  auto cli = s.client();
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
    Json want;  // null: only the status is checked
  } cases[] = {
      {"result", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, "[]", 200, {{"result", Json::array()}}},
      {"no result is null", "/rpc/Library/Cancel", {{"X-Ondalux-Call", "1"}}, "[]", 200, {{"result", nullptr}}},
      {"pending launch is empty text", "/rpc/Library/LaunchPhoto", {{"X-Ondalux-Call", "1"}}, "[]", 200, {{"result", ""}}},
      {"missing call header", "/rpc/Library/Jobs", {}, "[]", 403, nullptr},
      {"wrong call header", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "yes"}}, "[]", 403, nullptr},
      {"unknown operation", "/rpc/Library/NoSuchThing", {{"X-Ondalux-Call", "1"}}, "[]", 404, nullptr},
      {"malformed body", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, "[1,", 400, nullptr},
      {"object body", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, "{}", 400, nullptr},
      {"empty body", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, "", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto r = cli.Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (!c.want.is_null()) {
      EXPECT_EQ(Json::parse(r->body), c.want) << c.name;
    }
  }
}

TEST_F(Serve, ADialogIsAnnouncedListedAndAnsweredOverHTTP) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const std::string target = files / "backup.sqlite3";
  EventReader events(s);
  events.waitFor(": connected");
  PendingCall backup(s, "Backup");

  std::string stream = events.waitFor("}\n\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stream, m, std::regex("event: dialog\ndata: (\\{.*\\})\n\n"))) << stream;
  Json announced = Json::parse(m[1].str());
  EXPECT_EQ(announced["kind"], "save");
  EXPECT_EQ(announced["title"], "Back up your catalog");
  EXPECT_EQ(announced["defaultName"], "ondalux-library.sqlite3");
  EXPECT_EQ(announced["canCreateFolders"], true);
  EXPECT_EQ(announced["filters"], Json::array());

  Json listed = waitForDialog(s);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], announced);
  const std::string id = announced["id"];

  auto cli = s.client();
  struct Bad {
    const char* name;
    std::string path, body;
    int status;
  } bad[] = {
      {"unknown dialog", "/dialogs/7c9e6679-7425-40de-944b-e07fc1f90ae7", R"({"cancel":true})", 404},
      {"not JSON", "/dialogs/" + id, "paths", 400},
      {"relative path", "/dialogs/" + id, R"({"paths":["backup.sqlite3"]})", 400},
      {"two paths for a save dialog", "/dialogs/" + id, R"({"paths":["/a","/b"]})", 400},
      {"neither paths nor cancel", "/dialogs/" + id, R"({"cancel":false})", 400},
  };
  for (const auto& b : bad) {
    auto r = cli.Post(b.path, b.body, "application/json");
    ASSERT_TRUE(r) << b.name;
    EXPECT_EQ(r->status, b.status) << b.name;
  }
  EXPECT_FALSE(std::filesystem::exists(target));

  auto r = cli.Post("/dialogs/" + id, Json{{"paths", {target}}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  auto [status, body] = backup.result();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Json::parse(body), (Json{{"result", nullptr}}));
  EXPECT_EQ(slurp(target).substr(0, 15), "SQLite format 3");
  auto left = cli.Get("/dialogs");
  ASSERT_TRUE(left);
  EXPECT_EQ(Json::parse(left->body), Json::array());

  // Answering the same dialog again finds nothing.
  r = cli.Post("/dialogs/" + id, R"({"cancel":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  s.child.signal(SIGTERM);
  EXPECT_EQ(s.child.wait(), 0);
}

TEST_F(Serve, SaveNoticesKeepsAnExistingFileAndReportsTheErrorUnchanged) {
  // The build puts the notices file beside the program.
  ASSERT_TRUE(std::filesystem::is_regular_file(std::string(ONDALUX_BINARY_DIR) + "/THIRD_PARTY_NOTICES.txt"));
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const std::string existing = files / "taken.txt";
  std::ofstream(existing) << "mine";
  auto cli = s.client();

  struct Case {
    const char* name;
    Json answer;
    std::string wantError;  // empty: success
  } cases[] = {
      {"existing file", {{"paths", {existing}}}, "open " + existing + ": File exists"},
      {"cancelled", {{"cancel", true}}, ""},
      {"new file", {{"paths", {files / "notices.txt"}}}, ""},
  };
  for (const auto& c : cases) {
    PendingCall call(s, "SaveNotices");
    Json listed = waitForDialog(s);
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(listed[0]["defaultName"], "Ondalux-THIRD_PARTY_NOTICES.txt");
    auto r = cli.Post("/dialogs/" + listed[0]["id"].get<std::string>(), c.answer.dump(), "application/json");
    ASSERT_TRUE(r);
    auto [status, body] = call.result();
    EXPECT_EQ(status, 200) << c.name;
    Json want = c.wantError.empty() ? Json{{"result", nullptr}} : Json{{"error", c.wantError}};
    EXPECT_EQ(Json::parse(body), want) << c.name;
  }
  EXPECT_EQ(slurp(existing), "mine");
  EXPECT_EQ(slurp(files / "notices.txt"), slurp(std::string(ONDALUX_BINARY_DIR) + "/THIRD_PARTY_NOTICES.txt"));
}

TEST_F(Serve, ListsFoldersSortedByName) {
  std::filesystem::create_directory(files / "b-folder");
  std::ofstream(files / "a.jpg") << "x";
  std::ofstream(files / "C.txt") << "x";
  std::filesystem::create_directory_symlink(files / "b-folder", files / "d-link");
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  auto cli = s.client();
  auto r = cli.Get("/fs", httplib::Params{{"path", files.path()}}, httplib::Headers{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body), Json::parse(R"([{"name":"C.txt","dir":false},{"name":"a.jpg","dir":false},
      {"name":"b-folder","dir":true},{"name":"d-link","dir":true}])"));
  struct Case {
    const char* name;
    std::string path;
  } bad[] = {{"relative", "tmp"}, {"missing", files / "nope"}, {"a file", files / "a.jpg"}, {"empty", ""}};
  for (const auto& c : bad) {
    auto e = cli.Get("/fs", httplib::Params{{"path", c.path}}, httplib::Headers{});
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->status, 400) << c.name;
    EXPECT_TRUE(Json::parse(e->body)["error"].is_string()) << c.name;
  }
}

TEST_F(Serve, AnswersTheWebRootAndMediaLikeTheAssetHandler) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  auto cli = s.client();
  for (const auto& c : assetCases()) {
    SCOPED_TRACE(c.name);
    httplib::Result r = c.method == "GET"    ? cli.Get(c.target)
                        : c.method == "HEAD" ? cli.Head(c.target)
                                             : cli.Post(c.target, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->get_header_value("Content-Type").starts_with(c.contentType)) << r->get_header_value("Content-Type");
    EXPECT_EQ(r->has_header("Content-Security-Policy"), c.csp);
    if (c.csp) {
      EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kCSP);
    }
    EXPECT_EQ(r->get_header_value("Cache-Control"), c.mediaHeaders ? "no-store" : "");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), c.mediaHeaders ? "nosniff" : "");
    if (c.method == "GET" && !c.bodyPrefix.empty()) {
      EXPECT_TRUE(r->body.starts_with(c.bodyPrefix)) << r->body.substr(0, 40);
    }
  }
}

TEST_F(Serve, TerminationCancelsPendingDialogsAndReleasesTheLock) {
  {
    Served first(data.path());
    ASSERT_TRUE(first.ok()) << first.line;

    // The catalog has one writer: a second server on the same data directory refuses to start.
    Served second(data.path());
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.child.wait(), 1);
    EXPECT_NE(second.child.errors().find("another Ondalux process is using this catalog"), std::string::npos);

    PendingCall backup(first, "Backup");
    ASSERT_EQ(waitForDialog(first).size(), 1u);
    first.child.signal(SIGTERM);
    EXPECT_EQ(first.child.wait(), 0);
    auto [status, body] = backup.result();
    EXPECT_TRUE(status == -1 || Json::parse(body) == (Json{{"result", nullptr}})) << status << " " << body;
  }
  Served again(data.path());
  ASSERT_TRUE(again.ok()) << again.line;
  again.child.signal(SIGINT);
  EXPECT_EQ(again.child.wait(), 0);
}

TEST(ServeCommandLine, BadInvocationsEndWithAMessageAndStatusOne) {
  TempDir data;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string dataDir;
    std::string message;
  } cases[] = {
      {"port without number", {"--serve", "--port"}, data.path(), "usage: ondalux --serve [--port N]"},
      {"port not a number", {"--serve", "--port", "http"}, data.path(), "usage: ondalux --serve [--port N]"},
      {"port out of range", {"--serve", "--port", "65536"}, data.path(), "usage: ondalux --serve [--port N]"},
      {"relative data directory", {"--serve"}, "relative", "ONDALUX_DATA_DIR must be absolute"},
      {"desktop search alone", {"--desktop-search-service"}, data.path(), "desktop search is not available in this build"},
  };
  static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  for (const auto& c : cases) {
    Child child(c.args, {"ONDALUX_DATA_DIR=" + c.dataDir});
    EXPECT_EQ(child.firstLine(), "") << c.name;
    EXPECT_EQ(child.wait(), 1) << c.name;
    std::smatch m;
    std::string err = child.errors();
    ASSERT_TRUE(std::regex_match(err, m, stamped)) << c.name << ": " << err;
    EXPECT_EQ(m[1], c.message) << c.name;
  }
}

TEST(ServeCommandLine, AGivenPortIsUsed) {
  TempDir data;
  int port = 0;
  {
    // Borrow a free port from the system, then hand it to the program.
    Served probe(data.path());
    ASSERT_TRUE(probe.ok());
    port = probe.port;
    probe.child.signal(SIGTERM);
    ASSERT_EQ(probe.child.wait(), 0);
  }
  Served s(data.path(), {"--serve", "--port", std::to_string(port)});
  ASSERT_TRUE(s.ok()) << s.line;
  EXPECT_EQ(s.port, port);
  auto r = s.call("Jobs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace ondalux::testing
