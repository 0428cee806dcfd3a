#pragma once
// Runs the real program in browser mode as a child process and talks to it over HTTP.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace ondalux::testing {

inline std::string programPath() { return std::string(ONDALUX_BINARY_DIR) + "/ondalux"; }

/// A child process with its standard output and error captured.
class Child {
public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
      : Child(programPath(), args, extraEnv) {}
  /// PROGRAM (a path) rather than this build's program.
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, all[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + all[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// The first line of standard output; empty when the process ends (or 20 s pass) first.
  std::string firstLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  /// Waits for the exit; the exit status, or 128 + signal number.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  /// Everything written to standard error (call after wait()).
  std::string errors() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  /// A size in kB from /proc/PID/status, e.g. "VmRSS" (resident now) or "VmHWM" (its peak).
  long memoryKB(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

/// A bare TCP connection to 127.0.0.1:PORT, for clients that misbehave on purpose.
class RawConnection {
public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect");
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// False once the server has closed the connection.
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  /// What the server sends until UNTIL appears, it closes the connection or TIMEOUT passes.
  std::string receive(std::chrono::milliseconds timeout, const std::string& until) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0 && (until.empty() || received_.find(until) == std::string::npos)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }

  /// Whether the server closes the connection within TIMEOUT (reading what it sends).
  bool closedByServer(std::chrono::milliseconds timeout) {
    receive(timeout, "");
    return closedByPeer_;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  bool closedByPeer_ = false;
  std::string received_;
};

/// `ondalux --serve` on DATA_DIR, started and its address read.
class Served {
public:
  explicit Served(const std::string& dataDir, std::vector<std::string> args = {"--serve"},
                  const std::string& program = programPath())
      : child(program, args, {"ONDALUX_DATA_DIR=" + dataDir}) {
    line = child.firstLine();
    static const std::regex form(R"(Ondalux is serving at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return;
    port = std::stoi(m[1]);
    token = m[2];
  }

  bool ok() const { return port > 0; }

  /// A client that authenticates with the bearer token.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"Authorization", "Bearer " + token}});
    c.set_read_timeout(30, 0);
    return c;
  }

  httplib::Result call(const std::string& name, const std::string& body = "[]") const {
    return client().Post("/rpc/Library/" + name, {{"X-Ondalux-Call", "1"}}, body, "application/json");
  }

  /// The raw bytes of an authenticated request, for RawConnection.
  std::string rawRequest(const std::string& method, const std::string& target, const std::string& body = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nX-Ondalux-Call: 1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  Child child;
  std::string line, token;
  int port = 0;
};

}  // namespace ondalux::testing
