#pragma once
// Real processes for the window tests: an X server, WebKitWebDriver driving the window host,
// and a small WebDriver client over plain HTTP.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ondalux::testing {

/// A child process with extra environment variables; killed and reaped on destruction.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int stdoutFd = -1,
        int stderrFd = -1) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
      if (stderrFd >= 0) ::dup2(stderrFd, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// The exit status once the process ended within the limit, else nullopt.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  /// Ends the process group politely, then for good.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!waitExit(std::chrono::seconds(5))) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

/// A private X server for the whole test program; empty when none can be started.
class XServer {
public:
  static XServer& get() {
    static XServer server;
    return server;
  }
  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

private:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) {
      failure_ = "pipe failed";
      return;
    }
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
      failure_ = "Xvfb is not installed";
      return;
    }
    // -displayfd: the server picks a free display and writes its number when it is ready.
    child_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                            "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                   std::map<std::string, std::string>{});
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
      failure_ = "Xvfb did not start";
      child_.reset();
      return;
    }
    display_ = ":" + number;
  }

  std::optional<Child> child_;
  std::string display_;
  std::string failure_;
};

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

/// WebKitWebDriver with one session on the window host.
class WebDriver {
public:
  WebDriver(const std::string& host, const std::vector<std::string>& hostArgs, std::map<std::string, std::string> env)
      : port_(freePort()),
        driver_({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env),
        http_("127.0.0.1", port_) {
    http_.set_read_timeout(60, 0);
    for (int i = 0; i < 200 && !http_.Get("/status"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    nlohmann::json caps = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", host}, {"args", hostArgs}}}}}}}};
    nlohmann::json answer = post("/session", caps);
    session_ = answer.at("sessionId").get<std::string>();
    // The session may begin before the first page has finished loading its style sheet.
    async("if (document.readyState === 'complete') done(); else addEventListener('load', () => done());");
  }
  ~WebDriver() {
    if (!session_.empty()) http_.Delete("/session/" + session_);
  }

  /// Runs SCRIPT as an async WebDriver script (it calls `done(value)`) and returns the value.
  nlohmann::json async(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
    return post("/session/" + session_ + "/execute/async",
                {{"script", "const done = arguments[arguments.length - 1];\n" + script}, {"args", args}});
  }
  nlohmann::json sync(const std::string& script) {
    return post("/session/" + session_ + "/execute/sync", {{"script", script}, {"args", nlohmann::json::array()}});
  }
  /// A call through the page's script message handler: {"ok": JSON text} or {"rejected": message}.
  nlohmann::json call(const nlohmann::json& message) {
    return async(
        "window.webkit.messageHandlers.ondalux.postMessage(arguments[0])"
        ".then(r => done({ok: r}), e => done({rejected: e.message}));",
        nlohmann::json::array({message}));
  }
  /// Asks the view to load URL, waiting at most LIMITMS for the load; returns the URL shown after.
  std::string navigate(const std::string& url, std::chrono::milliseconds limit) {
    post("/session/" + session_ + "/timeouts", {{"pageLoad", limit.count()}});
    http_.Post("/session/" + session_ + "/url", nlohmann::json{{"url", url}}.dump(), "application/json");
    return get("/session/" + session_ + "/url").get<std::string>();
  }
  /// Asks for a window size and returns the window's rectangle afterwards.
  nlohmann::json resize(int width, int height) {
    return post("/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}});
  }
  nlohmann::json rect() { return get("/session/" + session_ + "/window/rect"); }
  /// The base64 PNG of the page's viewport.
  std::string screenshot() { return get("/session/" + session_ + "/screenshot").get<std::string>(); }

private:
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    auto r = http_.Post(path, body.dump(), "application/json");
    if (!r) throw std::runtime_error("WebDriver did not answer " + path);
    return unwrap(r->body, path);
  }
  nlohmann::json get(const std::string& path) {
    auto r = http_.Get(path);
    if (!r) throw std::runtime_error("WebDriver did not answer " + path);
    return unwrap(r->body, path);
  }
  static nlohmann::json unwrap(const std::string& body, const std::string& path) {
    nlohmann::json j = nlohmann::json::parse(body);
    const nlohmann::json& v = j.at("value");
    if (v.is_object() && v.contains("error")) throw std::runtime_error(path + ": " + v.dump());
    return v;
  }

  int port_;
  Child driver_;
  httplib::Client http_;
  std::string session_;
};

}  // namespace ondalux::testing
