// The real program in browser mode: a folder chosen in the in-page dialog is imported, then
// browsed and its thumbnail fetched over HTTP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "library/fixtures.h"
#include "test_util.h"

namespace ondalux::app {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A status of 0 means that no complete header block was received.
struct Response {
  int status = 0;
  std::string headers;
  std::string body;
};

// Runs the program as a child process for the lifetime of the object and talks to it over loopback
// HTTP.
class Server {
public:
  // Returns once the child has printed its start line, from which the port and token are taken, so
  // requests can follow straight away.
  explicit Server(const std::string& dataDir) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child's standard output becomes the pipe. execl returns only on failure, and _exit then
    // ends the child without running the test program's own exit handlers.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("ONDALUX_DATA_DIR", dataDir.c_str(), 1);
      std::string program = std::string(ONDALUX_BINARY_DIR) + "/ondalux";
      ::execl(program.c_str(), program.c_str(), "--serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so a child that dies without printing gives end of file
    // here instead of an endless wait.
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    std::string text = std::fgets(line, sizeof line, f) ? line : "";
    std::fclose(f);
    std::smatch m;
    // Group 1 is the decimal port and group 2 the lowercase hexadecimal token.
    if (!std::regex_search(text, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))")))
      throw std::runtime_error("no start address in: " + text);
    port_ = std::stoi(m[1]);
    token_ = m[2];
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child, and also keeps the data directory in place until
    // the program has gone.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Opens a new connection for each request, so calls from two threads share no socket. Throws if
  // it cannot connect; HTTP error statuses are returned to the caller.
  Response request(const std::string& method, const std::string& path, const std::string& body = "") const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + token_ +
                      "\r\nX-Ondalux-Call: 1\r\nContent-Type: application/json" +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // write may accept only part of the request, so the loop continues from the offset reached.
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::write(fd, req.data() + off, req.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[65536];
    // Asking for the connection to be closed makes end of file mark the end of the response, so
    // the length header need not be parsed.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    Response r;
    auto end = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long and its status starts at offset 9; anything shorter has
    // no status to read.
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.headers = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    return r;
  }

  // Turns both kinds of failure into exceptions: a status other than 200, and a 200 answer whose
  // body carries an error.
  Json call(const std::string& op, const Json& args = Json::array()) const {
    Response r = request("POST", "/rpc/Library/" + op, args.dump());
    if (r.status != 200) throw std::runtime_error(op + ": HTTP " + std::to_string(r.status));
    Json answer = Json::parse(r.body);
    if (answer.contains("error")) throw std::runtime_error(op + ": " + answer["error"].get<std::string>());
    return answer["result"];
  }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

TEST(ImportInBrowserMode, ChosenFolderIsImportedBrowsedAndThumbnailed) {
  ondalux::testing::TempDir tmp;
  std::string pics = fs::canonical(tmp.path()).string() + "/pics";
  fs::create_directories(pics);
  ondalux::testing::writeJpeg(pics + "/one.jpg", 1, 40, 30);
  ondalux::testing::writeJpeg(pics + "/two.jpg", 2, 30, 40);
  Server server(tmp / "data");

  // ChooseFolder does not answer until its dialog is answered, so it waits on a second thread
  // while this one plays the page.
  auto chosen = std::async(std::launch::async, [&] { return server.call("ChooseFolder"); });
  Json dialogs;
  // Polls for the dialog for at least ten seconds, 2000 rounds of 5 ms; the null starting value
  // counts as empty, so the loop is entered.
  for (int i = 0; i < 2000 && dialogs.empty(); ++i) {
    dialogs = Json::parse(server.request("GET", "/dialogs").body);
    if (dialogs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["title"], "Choose a photo folder");
  Response answered =
      server.request("POST", "/dialogs/" + dialogs[0]["id"].get<std::string>(), Json{{"paths", {pics}}}.dump());
  EXPECT_EQ(answered.status, 204);
  // get also rethrows anything that the call threw on the other thread.
  Json job = chosen.get();
  ASSERT_EQ(job["kind"], "import");

  // Stays null if the job is not listed, which ends the loop and fails the check after it.
  Json state;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& j : server.call("Jobs"))
      if (j["id"] == job["id"]) state = j;
  } while (state["state"] == "running");
  EXPECT_EQ(state["state"], "completed") << state.dump();

  // Sorting by name fixes the positions used below: one.jpg comes first and two.jpg second.
  Json page = server.call("Browse", Json::array({Json{{"sort", "name"}}}));
  ASSERT_EQ(page["total"], 2);
  EXPECT_EQ(page["photos"][0]["name"], "one.jpg");
  // two.jpg was written 30 wide and 40 high.
  EXPECT_EQ(page["photos"][1]["metadata"]["height"], 40);

  Response thumb = server.request("GET", "/media/thumb/" + page["photos"][0]["id"].get<std::string>());
  EXPECT_EQ(thumb.status, 200);
  EXPECT_NE(thumb.headers.find("image/jpeg"), std::string::npos);
  // JPEG data starts with the bytes FF D8, so this checks the content itself and not just the
  // declared type.
  EXPECT_EQ(thumb.body.substr(0, 2), "\xff\xd8");
  Response preview = server.request("GET", "/media/preview/" + page["photos"][1]["id"].get<std::string>() + "?v=1");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body.substr(0, 2), "\xff\xd8");
}

}  // namespace
}  // namespace ondalux::app
