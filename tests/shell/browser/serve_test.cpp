/*
 * Tests browser mode from the outside: each test starts the real program as a child process on a
 * temporary data directory, reads the port and token from its first output line and talks to it
 * over HTTP. Ordinary requests go through httplib, while clients that stall, split or drop their
 * requests use raw sockets. An operation that opens a dialog does not return until the dialog is
 * settled, so such calls run on their own thread while the test finds the dialog and answers it.
 * The tests cover access, calls, dialogs, folders, limits on connections and memory, and the exit
 * status.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/util.h"
#include "serve_process.h"
#include "shell/browser/dialog_broker.h"
#include "shell/asset_cases.h"
#include "test_util.h"

namespace ondalux::testing {
namespace {

using Json = nlohmann::json;

// Sent along with the bearer token that Served::client() puts on its requests; a call needs both.
const httplib::Headers kCall = {{"X-Ondalux-Call", "1"}};

std::string slurp(const std::string& path) {
  // A file that cannot be opened gives an empty string, so a comparison with the expected content
  // fails instead of throwing.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Reads /events on its own thread until the server ends the stream.
class EventReader {
public:
  explicit EventReader(const Served& s) : client_(s.client()) {
    // The thread starts in the constructor body because it uses mu_, cv_ and text_, which are
    // declared after thread_ and would not exist yet in the initializer list.
    thread_ = std::thread([this] {
      client_.Get("/events", [this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        text_.append(data, n);
        cv_.notify_all();
        // Returning true keeps httplib reading; false would end the request.
        return true;
      });
    });
  }
  ~EventReader() { thread_.join(); }  // the server closes every stream when it stops

  /// Waits until the stream holds TEXT; the stream so far.
  std::string waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    // The result of the wait is dropped: after 20 seconds the caller gets whatever has arrived and
    // must check it itself.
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
  // The thread keeps a reference to s, so the Served must outlive this object. Declared after it
  // in the same scope, this object is destroyed first and its destructor waits for the thread.
  PendingCall(const Served& s, const std::string& name) {
    thread_ = std::thread([&s, name, this] {
      auto r = s.call(name);
      // -1 means that no HTTP answer came at all, for example because the server closed the
      // connection.
      status_ = r ? r->status : -1;
      body_ = r ? r->body : "";
    });
  }
  ~PendingCall() {
    if (thread_.joinable()) thread_.join();
  }
  /// The HTTP status and body of the answer.
  std::pair<int, std::string> result() {
    // The join also makes status_ and body_ readable here without a lock. It works once: a second
    // call would join a finished thread object and throw.
    thread_.join();
    return {status_, body_};
  }

private:
  std::thread thread_;
  int status_ = 0;
  std::string body_;
};

// Polls because the dialog opens on the server some time after the call was sent. After 2000
// tries, at least 20 seconds, it returns an empty array, so callers check for a size of 1 before
// they use the first entry.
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

// Each test gets two new folders: data for the server, files for what the dialogs and listings
// name. A Served is local to its test body, so its process is gone before the folders are removed.
class Serve : public ::testing::Test {
protected:
  TempDir data, files;
};

TEST_F(Serve, PrintsItsAddressOnceAndAnswersOnlyTheToken) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  const std::string bearer = "Bearer " + s.token;
  // The bearer row for media expects 404 rather than 200: the request got past the check and found
  // no reference image in an empty catalog.
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    int status;
  } cases[] = {
      {"the page needs no token", {{"Host", host}}, "/", 200},
      {"the start address", {{"Host", host}}, "/?token=" + s.token, 200},
      {"a start address of another run", {{"Host", host}}, "/?token=" + std::string(64, '1'), 401},
      {"calls need the token", {{"Host", host}}, "/dialogs", 401},
      {"bearer", {{"Host", host}, {"Authorization", bearer}}, "/dialogs", 200},
      {"wrong bearer", {{"Host", host}, {"Authorization", "Bearer " + std::string(64, '0')}}, "/dialogs", 401},
      {"a cookie is no credential", {{"Host", host}, {"Cookie", "ondalux_token=" + s.token}}, "/dialogs", 401},
      {"nor is the query", {{"Host", host}}, "/dialogs?token=" + s.token, 401},
      {"localhost host", {{"Host", "localhost:" + std::to_string(s.port)}, {"Authorization", bearer}}, "/dialogs", 200},
      {"foreign host", {{"Host", "attacker.example:" + std::to_string(s.port)}, {"Authorization", bearer}}, "/", 403},
      {"other port", {{"Host", "127.0.0.1:1"}, {"Authorization", bearer}}, "/", 403},
      {"events need the token too", {{"Host", host}}, "/events", 401},
      {"folders need the token too", {{"Host", host}}, "/fs?path=/", 401},
      {"media need the token too", {{"Host", host}}, std::string("/media/reference/") + kZeroID, 401},
      {"bearer works for media",
       {{"Host", host}, {"Authorization", bearer}},
       std::string("/media/reference/") + kZeroID,
       404},
  };
  for (const auto& c : cases) {
    // A plain client and not s.client(), which would add the token to the rows that must go
    // without it.
    httplib::Client cli("127.0.0.1", s.port);
    auto r = cli.Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // Refusals must carry this header too. The start address holds the token in its query, and a
    // browser could otherwise pass that address on as the referrer.
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << c.name;
  }
}

// Someone who opens an old start address reads what to do, not a bare status line.
TEST_F(Serve, AStartAddressOfAnotherRunGetsAPageThatNamesThePrintedAddress) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  httplib::Client cli("127.0.0.1", s.port);
  auto r = cli.Get("/?token=" + std::string(64, '1'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("Open the address Ondalux printed"), std::string::npos);
  EXPECT_NE(r->body.find("ondalux --serve"), std::string::npos);
  // The policy checked next allows no sources at all, so the page has to make its point without a
  // script.
  EXPECT_EQ(r->body.find("<script"), std::string::npos);
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  // Other refusals of the web root stay short text.
  auto foreign = cli.Get("/", {{"Host", "attacker.example:" + std::to_string(s.port)}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Serve, TheStartAddressServesThePageWithoutSettingACookie) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  httplib::Client cli("127.0.0.1", s.port);
  auto r = cli.Get("/?token=" + s.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Ondalux"), std::string::npos);
  // A cookie is no credential here, so the page has to take the token from its address and send it
  // itself.
  EXPECT_FALSE(r->has_header("Set-Cookie"));
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  // The browser shell adds frame-ancestors to the policy that both shells share, so this compares
  // with the sum of the two.
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), std::string(kCSP) + "; frame-ancestors 'none'");
}

// HMAC-SHA256 under the token of "media\n" PATH "\n" EXPIRES, as the page computes it.
std::string mediaSignature(const std::string& token, const std::string& path, int64_t expires) {
  // The message is put together here by hand and not with the shell's own function, so a change of
  // format on the server shows up as refused requests. The expiry goes in as decimal text, the
  // same digits that the query sends as exp.
  std::string message = "media\n" + path + "\n" + std::to_string(expires);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len);
  std::string hex;
  // Each byte gives two lowercase digits, the high half first: 0xa1 becomes "a1". SHA-256 yields
  // 32 bytes and so 64 digits.
  for (unsigned i = 0; i < len; ++i) hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 15];
  return hex;
}

TEST_F(Serve, MediaAddressesCarryAShortLivedSignatureOfTheirOwnPath) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const std::string path = std::string("/media/reference/") + kZeroID;
  const std::string other = std::string("/media/thumb/") + kSomeID;
  // The system clock, because the server is another process and compares the expiry with the time
  // of day.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto signedQuery = [&](const std::string& p, int64_t exp) {
    return "?exp=" + std::to_string(exp) + "&sig=" + mediaSignature(s.token, p, exp);
  };
  // Each refused row has one thing wrong. In "expiry changed" both times lie in the allowed
  // period, but the signature was made for now + 300 while the query says now + 301.
  struct Case {
    const char* name;
    std::string target;
    int status;  // 404: let through to the (empty) catalog
  } cases[] = {
      {"signed", path + signedQuery(path, now + 300), 404},
      {"signed for another path", path + signedQuery(other, now + 300), 401},
      {"expired", path + signedQuery(path, now - 5), 401},
      {"expiring too far ahead", path + signedQuery(path, now + 3600), 401},
      {"expiry changed",
       path + "?exp=" + std::to_string(now + 301) + "&sig=" + mediaSignature(s.token, path, now + 300), 401},
      {"no signature", path + "?exp=" + std::to_string(now + 300), 401},
      {"signature under another key",
       path + "?exp=" + std::to_string(now + 300) + "&sig=" + mediaSignature(std::string(64, 'a'), path, now + 300),
       401},
      {"a signature is for media only", "/dialogs" + signedQuery("/dialogs", now + 300), 401},
  };
  httplib::Client cli("127.0.0.1", s.port);
  for (const auto& c : cases) {
    auto r = cli.Get(c.target);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
}

TEST_F(Serve, CallsUseTheEnvelopeAndRefuseBadRequests) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  auto cli = s.client();
  // Builds "[[],[],...,[]]": the last comma is overwritten with the closing bracket. The text is
  // 1,800,001 bytes long, well under the 16 MiB that a body may have, so the 413 comes from the
  // number of values and not from the size.
  std::string manySmall = "[";
  for (int i = 0; i < 600000; ++i) manySmall += "[],";
  manySmall.back() = ']';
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
      {"pending launch is empty text",
       "/rpc/Library/LaunchPhoto",
       {{"X-Ondalux-Call", "1"}},
       "[]",
       200,
       {{"result", ""}}},
      {"missing call header", "/rpc/Library/Jobs", {}, "[]", 403, nullptr},
      {"wrong call header", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "yes"}}, "[]", 403, nullptr},
      {"unknown operation", "/rpc/Library/NoSuchThing", {{"X-Ondalux-Call", "1"}}, "[]", 404, nullptr},
      {"malformed body", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, "[1,", 400, nullptr},
      {"object body", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, "{}", 400, nullptr},
      {"empty body", "/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, "", 400, nullptr},
      {"a body of many small values",
       "/rpc/Library/Jobs",
       {{"X-Ondalux-Call", "1"}},
       manySmall,
       413,
       {{"error", "the call holds more than 500,000 values"}}},
  };
  for (const auto& c : cases) {
    auto r = cli.Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // An expected "result" of null is an object and is compared; only a bare null skips the body.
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
  // The stream has to be open before Backup asks for its dialog, so that the announcement has a
  // reader.
  events.waitFor(": connected");
  PendingCall backup(s, "Backup");

  // The data line ends in "}" and a blank line closes the event, so this waits for the whole
  // event. The greeting holds no brace and cannot satisfy it.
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
  // The list must give the same object as the event, so a page that missed the event can still
  // show the dialog.
  EXPECT_EQ(listed[0], announced);
  const std::string id = announced["id"];

  auto cli = s.client();
  struct Bad {
    const char* name;
    httplib::Headers headers;
    std::string path, body;
    int status;
  } bad[] = {
      {"no call header", {}, "/dialogs/" + id, R"({"cancel":true})", 403},
      {"unknown dialog", kCall, "/dialogs/7c9e6679-7425-40de-944b-e07fc1f90ae7", R"({"cancel":true})", 404},
      {"not JSON", kCall, "/dialogs/" + id, "paths", 400},
      {"relative path", kCall, "/dialogs/" + id, R"({"paths":["backup.sqlite3"]})", 400},
      {"two paths for a save dialog", kCall, "/dialogs/" + id, R"({"paths":["/a","/b"]})", 400},
      {"neither paths nor cancel", kCall, "/dialogs/" + id, R"({"cancel":false})", 400},
  };
  // None of these refusals may settle the dialog: the same id is answered properly afterwards, and
  // Backup must still be waiting then.
  for (const auto& b : bad) {
    auto r = cli.Post(b.path, b.headers, b.body, "application/json");
    ASSERT_TRUE(r) << b.name;
    EXPECT_EQ(r->status, b.status) << b.name;
  }
  EXPECT_FALSE(std::filesystem::exists(target));

  // The list {target} has one element, so the JSON library makes an array of it, and the pair
  // around it becomes an object: {"paths":["..."]}.
  auto r = cli.Post("/dialogs/" + id, kCall, Json{{"paths", {target}}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // The 204 only confirms the answer to the dialog. The outcome of the backup comes as the answer
  // to the call that opened it, which result() waits for.
  auto [status, body] = backup.result();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Json::parse(body), (Json{{"result", target}}));
  // Every SQLite database file starts with these 15 characters, so this shows that a database was
  // written and not just an empty file.
  EXPECT_EQ(slurp(target).substr(0, 15), "SQLite format 3");
  auto left = cli.Get("/dialogs");
  ASSERT_TRUE(left);
  EXPECT_EQ(Json::parse(left->body), Json::array());

  // Answering the same dialog again finds nothing.
  r = cli.Post("/dialogs/" + id, kCall, R"({"cancel":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // The server must be stopped before the test ends: events is destroyed ahead of s, and its
  // destructor waits for a stream that stays open as long as the server runs.
  s.child.signal(SIGTERM);
  EXPECT_EQ(s.child.wait(), 0);
}

TEST_F(Serve, SaveNoticesKeepsAnExistingFileAndReportsTheErrorUnchanged) {
  // The build puts the notices file beside the program.
  ASSERT_TRUE(std::filesystem::is_regular_file(std::string(ONDALUX_BINARY_DIR) + "/THIRD_PARTY_NOTICES.txt"));
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const std::string existing = files / "taken.txt";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the server looks at the file.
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
  // Each round answers its dialog and collects the result before the next starts, since the server
  // keeps just one dialog waiting at a time.
  for (const auto& c : cases) {
    PendingCall call(s, "SaveNotices");
    Json listed = waitForDialog(s);
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(listed[0]["defaultName"], "Ondalux-THIRD_PARTY_NOTICES.txt");
    auto r = cli.Post("/dialogs/" + listed[0]["id"].get<std::string>(), kCall, c.answer.dump(), "application/json");
    ASSERT_TRUE(r);
    auto [status, body] = call.result();
    // An operation that fails still answers 200; the failure is in the "error" member of the body.
    // Other statuses are for requests that never became a call.
    EXPECT_EQ(status, 200) << c.name;
    // Cancelling is not an error: it gives the same null result as a successful save.
    Json want = c.wantError.empty() ? Json{{"result", nullptr}} : Json{{"error", c.wantError}};
    EXPECT_EQ(Json::parse(body), want) << c.name;
  }
  EXPECT_EQ(slurp(existing), "mine");
  // slurp gives an empty string for a missing file, so two missing files would compare equal; the
  // check at the top of this test rules that out.
  EXPECT_EQ(slurp(files / "notices.txt"), slurp(std::string(ONDALUX_BINARY_DIR) + "/THIRD_PARTY_NOTICES.txt"));
}

TEST_F(Serve, ListsFoldersByNameWithBrokenLinksAndNamesThatAreNotUTF8) {
  std::filesystem::create_directory(files / "b-folder");
  std::ofstream(files / "a.jpg") << "x";
  std::ofstream(files / "C.txt") << "x";
  std::filesystem::create_directory_symlink(files / "b-folder", files / "d-link");
  std::filesystem::create_symlink(files / "nowhere", files / "e-dangling");
  // A link to itself can never be resolved. It must appear as an entry that is no folder, without
  // failing the whole listing.
  std::filesystem::create_symlink(files / "f-loop", files / "f-loop");
  const std::string latin1 = files / "caf\xe9";  // "café" written by an old Latin-1 program
  std::filesystem::create_directory(latin1);
  std::filesystem::create_directory(latin1 + "/inner");
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  auto cli = s.client();
  auto r = cli.Get("/fs", httplib::Params{{"path", files.path()}}, httplib::Headers{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The order counts in this comparison. Names sort by their bytes, so "C.txt" (0x43) comes before
  // "a.jpg" (0x61). The name that is not UTF-8 is shown with a replacement character and also
  // given exactly, as 63 61 66 e9 in hexadecimal. A link to a folder counts as a folder.
  EXPECT_EQ(Json::parse(r->body), Json::parse(R"([{"name":"C.txt","dir":false},{"name":"a.jpg","dir":false},
      {"name":"b-folder","dir":true},{"name":"caf\ufffd","bytes":"636166e9","dir":true},{"name":"d-link","dir":true},
      {"name":"e-dangling","dir":false},{"name":"f-loop","dir":false}])"));

  // The page sends such a folder back by its bytes.
  auto inner = cli.Get("/fs", httplib::Params{{"bytes", common::hex(latin1)}}, httplib::Headers{});
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->status, 200) << inner->body;
  EXPECT_EQ(Json::parse(inner->body), Json::parse(R"([{"name":"inner","dir":true}])"));

  // "2f7" fails for its odd number of digits. In the last row "/" and "2f" name the same folder,
  // and giving both is refused all the same.
  struct Case {
    const char* name;
    httplib::Params params;
  } bad[] = {
      {"relative", {{"path", "tmp"}}},
      {"missing", {{"path", files / "nope"}}},
      {"a file", {{"path", files / "a.jpg"}}},
      {"empty", {{"path", ""}}},
      {"no folder named", {}},
      {"bytes not hexadecimal", {{"bytes", "2f7"}}},
      {"path and bytes", {{"path", "/"}, {"bytes", "2f"}}},
  };
  for (const auto& c : bad) {
    auto e = cli.Get("/fs", c.params, httplib::Headers{});
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->status, 400) << c.name;
    EXPECT_TRUE(Json::parse(e->body)["error"].is_string()) << c.name;
  }
}

TEST_F(Serve, ADialogAnsweredWithBytesGivesTheOperationTheRealPath) {
  // The literal is split because a hexadecimal escape takes every hex digit that follows: "\xeda"
  // would be read as one escape.
  const std::string folder = files /
                             "fotograf\xed"
                             "a";
  std::filesystem::create_directory(folder);
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  PendingCall backup(s, "Backup");
  Json listed = waitForDialog(s);
  ASSERT_EQ(listed.size(), 1u);
  // The path goes as an object with its bytes in hexadecimal, since JSON text has no way to carry
  // the lone byte 0xed.
  Json answer = {{"paths", {{{"bytes", common::hex(folder + "/backup.sqlite3")}}}}};
  auto r = s.client().Post("/dialogs/" + listed[0]["id"].get<std::string>(), kCall, answer.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  auto [status, body] = backup.result();
  // The answer names the file as text: the stray byte shows as a replacement character.
  EXPECT_EQ(Json::parse(body), (Json{{"result", files / "fotograf\xef\xbf\xbd"
                                                        "a/backup.sqlite3"}}));
  // Read through the original bytes, so this fails if the program wrote to the name with the
  // replacement character instead.
  EXPECT_EQ(slurp(folder + "/backup.sqlite3").substr(0, 15), "SQLite format 3");
}

TEST_F(Serve, AnswersTheWebRootAndMediaLikeTheAssetHandler) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  // This client sends the bearer token, so the media rows pass the access check and their 404
  // comes from the lookup itself.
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
      EXPECT_EQ(r->get_header_value("Content-Security-Policy"), std::string(kCSP) + "; frame-ancestors 'none'");
    }
    // get_header_value gives an empty string for a header that is absent, so the rows without
    // media headers check here that neither is sent.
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
    // The second program ends without printing an address, which leaves its port at 0.
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.child.wait(), 1);
    EXPECT_NE(second.child.errors().find("another Ondalux process is using this catalog"), std::string::npos);

    PendingCall backup(first, "Backup");
    ASSERT_EQ(waitForDialog(first).size(), 1u);
    first.child.signal(SIGTERM);
    EXPECT_EQ(first.child.wait(), 0);
    auto [status, body] = backup.result();
    // Either outcome is fine: the null result of a cancelled dialog got out in time, or the
    // connection closed first and the status is -1. The test for -1 must come first, because
    // parsing the empty body would throw.
    EXPECT_TRUE(status == -1 || Json::parse(body) == (Json{{"result", nullptr}})) << status << " " << body;
  }
  // Starting on the same data directory works only if the first server gave up its lock on the
  // catalog.
  Served again(data.path());
  ASSERT_TRUE(again.ok()) << again.line;
  again.child.signal(SIGINT);
  EXPECT_EQ(again.child.wait(), 0);
}

/// A client that gives up on a call after about a second: waiting clients must cost no worker.
httplib::Client impatient(const Served& s) {
  // Replaces the 30 second read timeout of client(), so a call that has to queue behind stalled
  // connections fails the test instead of just taking longer.
  auto cli = s.client();
  cli.set_connection_timeout(1, 0);
  cli.set_read_timeout(1, 0);
  cli.set_write_timeout(1, 0);
  return cli;
}

// More connections than the server has workers, each sending its request head a byte at a
// time, for longer than a call may take to be answered.
TEST_F(Serve, SlowRequestHeadsAreCutOffWhileCallsGoOn) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(s.port));
    slow.back()->send("G");
  }
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    // At most 80 rounds of half a second, about 40 seconds; the flag ends it as soon as the call
    // has its answer.
    for (int i = 0; i < 80 && !answered; ++i) {
      for (auto& c : slow) c->send("E");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  auto cli = impatient(s);
  // Gives the server a moment to take up the 40 connections, so the call really competes with
  // them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = cli.Post("/rpc/Library/Jobs", kCall, "[]", "application/json");
  answered = true;
  // Joined before the first ASSERT below: a failed one returns from the test, and destroying a
  // thread that was not joined would end the whole process.
  trickle.join();
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  int cut = 0;
  // Adds 1 for each connection that the server closes within ten seconds. No more bytes are sent
  // by now, but the heads are still incomplete.
  for (auto& c : slow) cut += c->closedByServer(std::chrono::seconds(10));
  EXPECT_EQ(cut, 40);
}

TEST_F(Serve, IdleConnectionsAndHalfSentRequestsDoNotDelayACall) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  // The exact bytes are kept because the waiting connections send a first part of them now and the
  // missing part at the end.
  const std::string call = s.rawRequest("POST", "/rpc/Library/Jobs", "[]");
  std::vector<std::unique_ptr<RawConnection>> waiting;
  // The remainder of i by 3 picks the kind: 0 stays silent, 1 sends the first 30 bytes of the
  // head, 2 sends everything but the last byte.
  for (int i = 0; i < 64; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(s.port));
    if (i % 3 == 1) waiting.back()->send(call.substr(0, 30));               // half a head
    if (i % 3 == 2) waiting.back()->send(call.substr(0, call.size() - 1));  // all but the body's last byte
  }
  auto cli = impatient(s);
  for (int i = 0; i < 5; ++i) {
    auto r = cli.Post("/rpc/Library/Jobs", kCall, "[]", "application/json");
    ASSERT_TRUE(r) << i << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  // The waiting ones are still served once they finish their requests.
  for (size_t i = 1; i < waiting.size(); i += 3) {
    // With 64 connections the last i here is 61, so i + 1 stays in range. Each send must go on
    // exactly where the first one stopped.
    ASSERT_TRUE(waiting[i]->send(call.substr(30))) << i;
    ASSERT_TRUE(waiting[i + 1]->send(call.substr(call.size() - 1))) << i + 1;
    // The answer to Jobs is one JSON object, so its closing brace marks the end of the body.
    EXPECT_TRUE(waiting[i]->receive(std::chrono::seconds(10), "}").starts_with("HTTP/1.1 200")) << i;
    EXPECT_TRUE(waiting[i + 1]->receive(std::chrono::seconds(10), "}").starts_with("HTTP/1.1 200")) << i + 1;
  }
}

// A body sent a byte at a time never completes its request: the connection is closed once the
// request's deadline has passed, although bytes keep coming.
TEST_F(Serve, ATrickledBodyIsCutOffAtTheRequestDeadline) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  // The body is a valid array padded with 4000 spaces. At one byte every 100 ms it would take more
  // than six minutes, so the deadline has to strike long before the body is complete.
  std::string request = s.rawRequest("POST", "/rpc/Library/Jobs", "[" + std::string(4000, ' ') + "]");
  size_t headEnd = request.find("\r\n\r\n") + 4;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(s.port));
    slow.back()->send(request.substr(0, headEnd));
  }
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::thread trickle([&] {
    // The loop stops one byte short, so the closing bracket is never sent and the request cannot
    // complete.
    for (size_t at = headEnd; at + 1 < request.size() && !done; ++at) {
      for (auto& c : slow) refused += !c->send(request.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto r = impatient(s).Post("/rpc/Library/Jobs", kCall, "[]", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  int cut = 0;
  // The bytes keep coming during this check. If done were set first, a server that merely closes
  // silent connections would pass as well.
  for (auto& c : slow) cut += c->closedByServer(std::chrono::seconds(30));
  done = true;
  trickle.join();
  EXPECT_EQ(cut, 40);
}

TEST_F(Serve, PipelinedChunkedAndExpectingRequestsAreAnswered) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + s.token + "\r\nX-Ondalux-Call: 1\r\n";
  // In the chunked row the first write ends inside the line "1\r\n" that gives a chunk's size. Put
  // together, the chunks "[" and "]" make the body "[]", followed by the closing chunk of size 0
  // and a trailer.
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // written one after the other
    int answers;                     // 200 answers expected
  } cases[] = {
      {"two calls in one write",
       {s.rawRequest("POST", "/rpc/Library/Jobs", "[]") + s.rawRequest("POST", "/rpc/Library/Jobs", "[]")},
       2},
      {"a chunked body split inside its framing",
       {"POST /rpc/Library/Jobs HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n1\r",
        "\n[\r\n1;ext=1\r\n]\r\n0\r\n", "Trailer: x\r\n\r\n"},
       1},
      {"a body after 100-continue",
       {"POST /rpc/Library/Jobs HTTP/1.1\r\n" + host + auth + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
        "[]"},
       1},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port);
    for (const auto& part : c.sends) {
      ASSERT_TRUE(conn.send(part)) << c.name;
      // The pause makes it likely that the server reads the parts separately instead of finding
      // them joined.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string got;
    // An answer to Jobs holds one "}", so counting braces counts finished bodies. receive()
    // returns all that has come since the connection opened, so got is replaced each time and not
    // appended to. Fifty rounds of 200 ms allow ten seconds.
    for (int i = 0; i < 50 && static_cast<int>(std::count(got.begin(), got.end(), '}')) < c.answers; ++i)
      got = conn.receive(std::chrono::milliseconds(200), "");
    size_t oks = 0;
    for (size_t at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1)) ++oks;
    EXPECT_EQ(oks, static_cast<size_t>(c.answers)) << c.name << ": " << got;
    // An interim 100 answer must come in the row that asks for it and in no other. The row is
    // recognised by the "100" in its name, so renaming it changes what is checked.
    EXPECT_EQ(got.find("HTTP/1.1 100") != std::string::npos, std::string(c.name).find("100") != std::string::npos)
        << c.name;
  }
}

TEST_F(Serve, WhatNeedsNoBodyIsAnsweredWithoutReadingOne) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  } cases[] = {
      {"a post to the web root", "POST / HTTP/1.1\r\n" + host, "HTTP/1.1 405"},
      {"a call without the token", "POST /rpc/Library/Jobs HTTP/1.1\r\n" + host + "X-Ondalux-Call: 1\r\n",
       "HTTP/1.1 401"},
  };
  for (const auto& c : cases) {
    // A body that never ends: only an answer that does not wait for it arrives.
    RawConnection conn(s.port);
    // The chunk size is hexadecimal: it announces 1,048,576 bytes, of which just 1000 are sent.
    conn.send(c.head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(1000, 'x'));
    std::string answer = conn.receive(std::chrono::seconds(20), "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 40);
    // With the rest of the body unread the server cannot tell where a next request would begin, so
    // the connection has to close after the answer.
    EXPECT_TRUE(conn.closedByServer(std::chrono::seconds(20))) << c.name;
  }
}

TEST_F(Serve, EventStreamsAreCappedAndFreedWhenTheirReadersLeave) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  std::vector<std::unique_ptr<RawConnection>> streams;
  int opened = 0, refused = 0;
  // Each stream's answer is read before the next is opened, so the first 8 get the places and the
  // counts below are exact.
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<RawConnection>(s.port));
    streams.back()->send(s.rawRequest("GET", "/events"));
    std::string head = streams.back()->receive(std::chrono::seconds(10), "\r\n\r\n");
    ASSERT_FALSE(head.empty()) << "stream " << i << " got no answer";
    opened += head.starts_with("HTTP/1.1 200");
    refused += head.starts_with("HTTP/1.1 503");
  }
  EXPECT_EQ(opened, 8);
  EXPECT_EQ(refused, 32);
  // Calls must still get through while all event streams are taken.
  auto r = s.call("Jobs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Readers that leave give their places back.
  streams.clear();
  // The server may notice only after a while that the readers have gone, so this tries up to 100
  // times. Each attempt closes its own connection at the end of the round.
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    RawConnection again(s.port);
    again.send(s.rawRequest("GET", "/events"));
    reopened = again.receive(std::chrono::seconds(10), "\r\n\r\n").starts_with("HTTP/1.1 200");
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reopened);
}

TEST_F(Serve, OneDialogWaitsAtATimeAndGoesWhenItsCallerLeaves) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  auto cli = s.client();
  {
    // A raw connection, because leaving this block must drop the call in the middle; PendingCall
    // would wait for its answer.
    RawConnection caller(s.port);
    caller.send(s.rawRequest("POST", "/rpc/Library/Backup", "[]"));
    ASSERT_EQ(waitForDialog(s).size(), 1u);
  }
  bool cancelled = false;
  for (int i = 0; i < 200 && !cancelled; ++i) {
    auto r = cli.Get("/dialogs");
    cancelled = r && Json::parse(r->body).empty();
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cancelled);

  PendingCall backup(s, "Backup");
  Json first = waitForDialog(s);
  ASSERT_EQ(first.size(), 1u);
  PendingCall second(s, "SaveNotices");
  // This returns while the first dialog is still open, so the second operation is refused at once
  // and does not queue.
  auto [status, body] = second.result();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Json::parse(body), (Json{{"error", shell::browser::kDialogBusy}}));
  auto still = cli.Get("/dialogs");
  ASSERT_TRUE(still);
  // The refused call must leave the waiting dialog as it was, with the same id, which the next
  // line uses to cancel it.
  EXPECT_EQ(Json::parse(still->body), first);
  cli.Post("/dialogs/" + first[0]["id"].get<std::string>(), kCall, R"({"cancel":true})", "application/json");
  EXPECT_EQ(Json::parse(backup.result().second), (Json{{"result", nullptr}}));
}

TEST_F(Serve, CallBodiesAreCappedAndTheirMemoryIsGivenBack) {
  Served s(data.path());
  ASSERT_TRUE(s.ok()) << s.line;
  const size_t limit = 16u << 20;
  auto cli = s.client();
  // The brackets and quotes take 4 characters, so the result is exactly size bytes long. size must
  // be at least 4, or the subtraction wraps around.
  auto bodyOf = [](size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; };
  auto exact = cli.Post("/rpc/Library/Jobs", kCall, bodyOf(limit), "application/json");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  auto over = cli.Post("/rpc/Library/Jobs", kCall, bodyOf(limit + 1), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  // Without a length the body is counted as it comes.
  const std::string chunk(1u << 20, ' ');
  auto chunked = cli.Post(
      "/rpc/Library/Jobs", kCall,
      [&, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
        // Stops once more than the limit has been handed over: 16 chunks of 1 MiB reach it
        // exactly, so the 17th is the one that exceeds it.
        if (sent > limit) {
          sink.done();
          return true;
        }
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);

  // Many large calls at once: once they are answered the memory goes back.
  const long before = s.child.memoryKB("VmRSS");
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 24; ++i)
    callers.emplace_back([&] {
      // 24 bodies of 12 MiB make 288 MiB in all, nearly twice the growth of 150 MiB allowed below,
      // so bodies that were kept would show.
      auto r = s.client().Post("/rpc/Library/Jobs", kCall, bodyOf(12u << 20), "application/json");
      ok += r && r->status == 200;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 24);
  // A worker frees its body once the answer is out, so the memory may come back a little later.
  long after = s.child.memoryKB("VmRSS");
  // Looks again for up to about ten seconds and stops as soon as the growth is under the limit.
  for (int i = 0; i < 200 && after - before >= 150 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = s.child.memoryKB("VmRSS");
  }
  EXPECT_LT(after - before, 150 * 1024) << before << " kB before, " << after << " kB after";
}

// The CRC-32 that PNG puts behind each chunk, computed bit by bit.
uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG stores its numbers with the highest byte first: 4000 becomes 00 00 0f a0.
std::string bigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An RGB PNG of W x H whose data is stored without compression: large on disk and decoded.
std::string bigPNG(uint32_t w, uint32_t h) {
  std::string raw;
  raw.reserve(size_t(h) * (1 + 3 * w));
  for (uint32_t y = 0; y < h; ++y) {
    // Each row starts with a filter byte; 0 means that the pixels follow unfiltered. A row of 4000
    // pixels thus takes 12,001 bytes.
    raw += '\0';
    for (uint32_t x = 0; x < w; ++x) raw += {static_cast<char>(x), static_cast<char>(y), static_cast<char>(x ^ y)};
  }
  std::string z = "\x78\x01";
  // A stored block holds at most 65,535 bytes because its length field has 16 bits. The 4000 x
  // 3000 image has 36,003,000 raw bytes and needs 550 blocks.
  for (size_t off = 0; off < raw.size(); off += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - off);
    // The first byte of a block is 1 for the last block and 0 for the others; a decoder would read
    // past the data without that mark.
    z += static_cast<char>(off + n == raw.size() ? 1 : 0);
    // The length and its bitwise complement follow, low byte first, unlike the numbers of PNG
    // itself.
    z += {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(~n), static_cast<char>(~n >> 8)};
    z.append(raw, off, n);
  }
  uint32_t a = 1, b = 0;
  // The Adler-32 checksum that ends a zlib stream. b must add the new a, so the order of the two
  // steps counts.
  for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  z += bigEndian((b << 16) | a);
  auto chunk = [](const std::string& type, const std::string& data) {
    // The checksum covers the type and the data but not the length.
    return bigEndian(static_cast<uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
  };
  // The header bytes include zeros, so their count is given: a plain literal would end at the
  // first zero. They say 8 bits per channel and RGB.
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", bigEndian(w) + bigEndian(h) + std::string("\x08\x02\x00\x00\x00", 5)) +
         chunk("IDAT", z) + chunk("IEND", "");
}

TEST_F(Serve, PreviewsDecodeAsManyPhotosAtATimeAsThereAreProcessors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine: peak sizes say nothing here";
#endif
  // Asks for the processors this process may use, which can be fewer than the machine has.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 4) GTEST_SKIP() << "needs four processors";
  constexpr uint32_t w = 4000, h = 3000;
  std::ofstream(files / "big.png", std::ios::binary) << bigPNG(w, h);

  // The program runs on two processors (it inherits the mask), so two decodes at a time.
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++n;
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  // The constructor starts the program, so the mask has to be narrow at this point. It is widened
  // again right after, which lets the viewer threads of the test use all processors.
  Served s(data.path());
  ::sched_setaffinity(0, sizeof all, &all);
  ASSERT_TRUE(s.ok()) << s.line;

  PendingCall choose(s, "ChooseFolder");
  Json dialog = waitForDialog(s);
  ASSERT_EQ(dialog.size(), 1u);
  s.client().Post("/dialogs/" + dialog[0]["id"].get<std::string>(), kCall, Json{{"paths", {files.path()}}}.dump(),
                  "application/json");
  ASSERT_EQ(choose.result().first, 200);
  std::string id;
  for (int i = 0; i < 600 && id.empty(); ++i) {
    auto page = Json::parse(s.call("Browse", "[{}]")->body);
    Json jobs = Json::parse(s.call("Jobs")->body)["result"];
    bool running = std::any_of(jobs.begin(), jobs.end(), [](const Json& j) { return !j.contains("ended"); });
    // The id is taken only when every job has ended, so that work left over from the import does
    // not add to the peak measured below.
    if (!running && !page["result"]["photos"].empty()) id = page["result"]["photos"][0]["id"];
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(id.empty()) << "the import did not finish";

  // The peak never goes down, so it is read after the import; what is measured is only how far the
  // previews push it higher.
  const long before = s.child.memoryKB("VmHWM");
  std::vector<std::thread> viewers;
  std::atomic<int> shown{0};
  for (int i = 0; i < 16; ++i)
    viewers.emplace_back([&] {
      auto r = s.client().Get("/media/preview/" + id);
      shown += r && r->status == 200 && r->get_header_value("Content-Type") == "image/jpeg";
    });
  for (auto& t : viewers) t.join();
  EXPECT_EQ(shown, 16);
  // Each decode holds at least the decoded pixels; sixteen at once would hold sixteen times that.
  const long decodedKB = long(w) * h * 4 / 1024;
  const long grown = s.child.memoryKB("VmHWM") - before;
  // One decoded image takes 4000 * 3000 * 4 / 1024 = 46,875 kB. Six of them, 281,250 kB, leave
  // room for two decodes and their working memory, while sixteen at once would need 750,000 kB.
  EXPECT_LT(grown, 6 * decodedKB) << "peak grew by " << grown << " kB; one decoded image is " << decodedKB << " kB";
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
      {"desktop search alone, no catalog yet",
       {"--desktop-search-service"},
       data.path(),
       "unable to open database file"},
  };
  // The whole error output must be a single line, a date and time followed by the message: "."
  // does not match a line break, and regex_match has to cover all of the text.
  static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  for (const auto& c : cases) {
    Child child(c.args, {"ONDALUX_DATA_DIR=" + c.dataDir});
    EXPECT_EQ(child.firstLine(), "") << c.name;
    EXPECT_EQ(child.wait(), 1) << c.name;
    std::smatch m;
    // Read after wait(), when the output is complete. It needs a variable of its own because m
    // points into this text.
    std::string err = child.errors();
    ASSERT_TRUE(std::regex_match(err, m, stamped)) << c.name << ": " << err;
    EXPECT_EQ(m[1], c.message) << c.name;
  }
}

TEST(ServeCommandLine, APortInUseEndsWithAMessageAndStatusOne) {
  TempDir first, second;
  Served running(first.path());
  ASSERT_TRUE(running.ok()) << running.line;
  // A data directory of its own, so the catalog lock of the first server cannot be what stops this
  // one; only the port is shared.
  Child other({"--serve", "--port", std::to_string(running.port)}, {"ONDALUX_DATA_DIR=" + second.path()});
  std::string line = other.firstLine();
  if (!line.empty()) other.signal(SIGTERM);  // it shares the port: stop it
  EXPECT_EQ(line, "");
  EXPECT_EQ(other.wait(), 1);
  EXPECT_NE(other.errors().find("port " + std::to_string(running.port) + " is in use"), std::string::npos);
  // The failed start must not have disturbed the server that holds the port.
  auto r = running.call("Jobs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServeCommandLine, AGivenPortIsUsed) {
  TempDir data;
  // Declared outside the block because the probe has to be gone before its port can be used again.
  int port = 0;
  {
    // Borrow a free port from the system, then hand it to the program.
    Served probe(data.path());
    ASSERT_TRUE(probe.ok());
    port = probe.port;
    probe.child.signal(SIGTERM);
    // Waiting for the exit makes sure that both the port and the catalog lock are free before the
    // next start.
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
