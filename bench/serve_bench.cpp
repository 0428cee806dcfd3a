// Browser mode under waiting clients: `ondalux --serve` (this build's or another given on the
// command line) on an empty catalog, with idle, slow-head and slow-body connections held open
// on 127.0.0.1 (each reopened as soon as the server closes it), while a caller times ordinary
// calls, each on a new connection. Prints one line per load.
//
//   serve_bench [--program PATH] [--each N] [--seconds S]

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serve_process.h"
#include "test_util.h"

namespace ondalux::bench {
namespace {

using testing::Served;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
double millis(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

enum class Kind { Idle, SlowHead, SlowBody };

// One waiting client: connected, then sending nothing, its head a byte at a time, or its head
// at once and its body a byte at a time.
struct Waiting {
  Kind kind;
  int fd = -1;
  size_t sent = 0;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

class Crowd {
public:
  Crowd(const Served& s, const std::vector<Kind>& kinds)
      : port_(s.port), head_(s.rawRequest("POST", "/rpc/Library/Jobs", "")) {
    // The body's head announces 100,000 bytes; only a few ever come.
    bodyHead_ = head_.substr(0, head_.find("Content-Length: ")) + "Content-Length: 100000\r\n\r\n";
    for (Kind k : kinds) slots_.push_back(Waiting{k});
    for (auto& w : slots_) open(w);
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (auto& w : slots_)
      if (w.fd >= 0) ::close(w.fd);
  }
  size_t reopened() const { return reopened_; }

private:
  void open(Waiting& w) {
    w.fd = connectTo(port_);
    w.sent = 0;
    if (w.fd >= 0 && w.kind == Kind::SlowBody) [[maybe_unused]]
      ssize_t n = ::send(w.fd, bodyHead_.data(), bodyHead_.size(), MSG_NOSIGNAL);
  }

  void run() {
    std::vector<pollfd> fds(slots_.size());
    auto nextByte = Clock::now();
    char buf[4096];
    while (!stop_) {
      for (size_t i = 0; i < slots_.size(); ++i) fds[i] = pollfd{slots_[i].fd, POLLIN, 0};
      ::poll(fds.data(), fds.size(), 50);
      for (size_t i = 0; i < slots_.size(); ++i) {
        Waiting& w = slots_[i];
        if (w.fd >= 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (w.fd >= 0 && ::recv(w.fd, buf, sizeof buf, 0) > 0) continue;
        if (w.fd >= 0) ::close(w.fd);
        open(w);
        ++reopened_;
      }
      if (Clock::now() < nextByte) continue;
      nextByte = Clock::now() + std::chrono::milliseconds(500);
      for (auto& w : slots_) {
        if (w.fd < 0 || w.kind == Kind::Idle) continue;
        char byte = w.kind == Kind::SlowHead ? head_[w.sent % head_.size()] : ' ';
        if (::send(w.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++w.sent;
      }
    }
  }

  int port_;
  std::string head_, bodyHead_;
  std::vector<Waiting> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

struct Figures {
  size_t calls = 0, failed = 0;
  double p50 = 0, p99 = 0, max = 0;
};

// Ordinary calls for SECONDS, one after the other, each on a new connection.
Figures timeCalls(const Served& s, double secondsToRun) {
  std::vector<double> ms;
  Figures f;
  auto start = Clock::now();
  while (seconds(start) < secondsToRun) {
    auto cli = s.client();
    cli.set_read_timeout(20, 0);
    auto t0 = Clock::now();
    auto r = cli.Post("/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, "[]", "application/json");
    double took = millis(t0);
    ++f.calls;
    if (!r || r->status != 200) ++f.failed;
    ms.push_back(took);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  f.p50 = at(0.5);
  f.p99 = at(0.99);
  f.max = ms.back();
  return f;
}

void raiseDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace
}  // namespace ondalux::bench

int main(int argc, char** argv) {
  using namespace ondalux;
  using namespace ondalux::bench;
  std::string program = testing::programPath();
  size_t each = 1000;
  double secondsPerLoad = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--program") program = argv[i + 1];
    else if (a == "--each") each = std::stoul(argv[i + 1]);
    else if (a == "--seconds") secondsPerLoad = std::stod(argv[i + 1]);
  }
  raiseDescriptorLimit();
  testing::TempDir data;
  Served s(data.path(), {"--serve"}, program);
  if (!s.ok()) {
    std::fprintf(stderr, "the program did not start: %s\n", s.line.c_str());
    return 1;
  }
  struct Load {
    const char* name;
    std::vector<Kind> kinds;
  };
  auto many = [&](std::initializer_list<Kind> ks) {
    std::vector<Kind> out;
    for (Kind k : ks) out.insert(out.end(), each, k);
    return out;
  };
  const Load loads[] = {
      {"none", {}},
      {"idle", many({Kind::Idle})},
      {"slow-head", many({Kind::SlowHead})},
      {"slow-body", many({Kind::SlowBody})},
      {"all three", many({Kind::Idle, Kind::SlowHead, Kind::SlowBody})},
  };
  std::printf("%-10s %7s %6s %6s %9s %9s %9s %9s\n", "load", "waiting", "calls", "failed", "p50 ms", "p99 ms", "max ms",
              "reopened");
  for (const auto& load : loads) {
    Crowd crowd(s, load.kinds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Figures f = timeCalls(s, secondsPerLoad);
    std::printf("%-10s %7zu %6zu %6zu %9.1f %9.1f %9.1f %9zu\n", load.name, load.kinds.size(), f.calls, f.failed, f.p50,
                f.p99, f.max, crowd.reopened());
    std::fflush(stdout);
  }
  std::printf("server memory: peak %ld MiB, resident at the end %ld MiB\n", s.child.memoryKB("VmHWM") / 1024,
              s.child.memoryKB("VmRSS") / 1024);

  // Four calls at once whose bodies (16 MiB each) are small values: what they cost once parsed.
  std::string small = "[";
  while (small.size() + 3 < (16u << 20)) small += "[],";
  small.back() = ']';
  long before = s.child.memoryKB("VmHWM");
  std::vector<std::thread> callers;
  std::atomic<int> refused{0}, answered{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      auto cli = s.client();
      auto r = cli.Post("/rpc/Library/Jobs", {{"X-Ondalux-Call", "1"}}, small, "application/json");
      answered += r && r->status == 200;
      refused += r && r->status == 413;
    });
  for (auto& t : callers) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf(
      "4 calls of 16 MiB of small values at once: %d answered, %d refused; peak grew by %ld MiB, "
      "resident after %ld MiB\n",
      answered.load(), refused.load(), (s.child.memoryKB("VmHWM") - before) / 1024, s.child.memoryKB("VmRSS") / 1024);
  s.child.signal(SIGTERM);
  return s.child.wait() == 0 ? 0 : 1;
}
