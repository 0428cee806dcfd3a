#include "shell/browser/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "shell/browser/wire.h"

namespace ondalux::shell::browser {

namespace {

using Clock = std::chrono::steady_clock;

// Bodies held in memory at once, over all connections. A body reserves its size (a chunked one
// the limit) before it is read, so that every body being read can complete; one that finds no
// room waits, unread, until the workers have answered some.
constexpr size_t kBodyBudget = 512u << 20;
// Connections open at once (further capped by the descriptor limit); a new one beyond it
// closes the one that has waited longest without sending a complete request.
constexpr size_t kMaxConnections = 8192;
// Deadlines are checked this often.
constexpr std::chrono::milliseconds kSweep{50};
constexpr size_t kReadSize = 64 * 1024;
// What one connection may read per wakeup, so that a fast sender does not starve the others.
constexpr size_t kReadPerTurn = 1u << 20;

thread_local int currentConnection = -1;
thread_local bool largeRequest = false;
thread_local bool closeAfter = false;

bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  while ((r = ::poll(&p, 1, std::max(timeoutMs, 0))) < 0 && errno == EINTR) {
  }
  return r > 0 && (p.revents & events) != 0;
}

bool peerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) ip = text;
  port = ntohs(in->sin_port);
}

// The descriptors this process may open, raised to the hard limit: every waiting client holds one.
size_t descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2 : static_cast<size_t>(lim.rlim_cur);
}

enum class Phase { Idle, Head, Body };

// One client connection. The loop owns it while it reads; a worker owns it while it answers.
struct Connection {
  int fd = -1;
  Phase phase = Phase::Head;
  Clock::time_point since;     // when its current wait began
  Clock::time_point deadline;  // of that wait
  Clock::time_point requestDeadline;
  std::string in;  // read but not yet used: a head being gathered, or the next request
  // The request being read.
  WireHead wire;
  std::string head;  // as passed on
  std::string body;
  uint64_t left = 0;      // bytes of a body with a length still to come
  uint64_t received = 0;  // body bytes so far
  size_t held = 0;        // bytes reserved against the body budget
  ChunkedReader chunks;
  bool dropBody = false;  // over the limit: read and dropped
  bool withoutBody = false;
  bool paused = false;
  size_t served = 0;
};

// What a worker reads: the request's head and body as the loop gathered them. Answers go to the
// socket, waiting at most the write timeout for room.
class RequestStream final : public httplib::Stream {
public:
  RequestStream(const Connection& c, int writeTimeoutMs) : c_(c), writeTimeoutMs_(writeTimeoutMs) {}

  bool is_readable() const override { return at_ < c_.head.size() + c_.body.size(); }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, writeTimeoutMs_) && !peerClosed(c_.fd); }

  ssize_t read(char* ptr, size_t size) override {
    size_t n = 0;
    while (n < size && is_readable()) {
      const std::string& part = at_ < c_.head.size() ? c_.head : c_.body;
      size_t off = at_ < c_.head.size() ? at_ : at_ - c_.head.size();
      size_t k = std::min(size - n, part.size() - off);
      std::memcpy(ptr + n, part.data() + off, k);
      n += k;
      at_ += k;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(c_.fd, POLLOUT, writeTimeoutMs_)) return -1;
    ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return n < 0 ? -1 : n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

private:
  const Connection& c_;
  int writeTimeoutMs_;
  size_t at_ = 0;
};

}  // namespace

class LoopbackServer::Loop {
public:
  Loop(LoopbackServer& svr, int listener, int epoll, size_t maxConnections)
      : svr_(svr), listener_(listener), epoll_(epoll), maxConnections_(maxConnections), pool_(svr.workers_) {}

  void run() {
    std::vector<epoll_event> events(256);
    auto nextSweep = Clock::now() + kSweep;
    while (!svr_.stopping_) {
      int timeout = conns_.empty() && paused_.empty() && acceptPaused_ == Clock::time_point{}
                        ? -1
                        : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::max(nextSweep - Clock::now(), Clock::duration::zero()))
                                               .count());
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          acceptAll();
        } else if (fd == svr_.wake_) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(svr_.wake_, &count, sizeof count);
          takeReturned();
        } else if (auto it = conns_.find(fd); it != conns_.end()) {
          readFrom(it->second, events[i].events);
        }
      }
      auto now = Clock::now();
      if (now >= nextSweep) {
        sweep(now);
        nextSweep = now + kSweep;
      }
    }
    finish();
  }

  /// A worker's connection coming back: to be read again, or closed.
  void giveBack(std::unique_ptr<Connection> c, bool keep) {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        returned_.emplace_back(std::move(c), keep);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(svr_.wake_, &one, sizeof one);
        return;
      }
    }
    ::close(c->fd);
  }

private:
  void watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, op, fd, &ev);
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: give the oldest waiting client's place up, or wait a turn.
          if (evictOldest()) continue;
          watch(listener_, 0, EPOLL_CTL_MOD);
          acceptPaused_ = Clock::now();
        }
        return;
      }
      if (conns_.size() + working_ >= maxConnections_ && !evictOldest()) {
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      startRequest(*c, Clock::now());
      watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
      conns_.emplace(fd, std::move(c));
    }
  }

  bool evictOldest() {
    auto oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it)
      if (oldest == conns_.end() || it->second->since < oldest->second->since) oldest = it;
    if (oldest == conns_.end()) return false;
    drop(oldest);
    return true;
  }

  void drop(std::unordered_map<int, std::unique_ptr<Connection>>::iterator it) {
    Connection& c = *it->second;
    release(c);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    conns_.erase(it);
  }

  void release(Connection& c) {
    held_ -= c.held;
    c.held = 0;
  }

  // A request begins: its head and then its body must arrive in time.
  void startRequest(Connection& c, Clock::time_point now) {
    c.phase = Phase::Head;
    c.since = now;
    c.deadline = now + kHeadDeadline;
    c.requestDeadline = now + kRequestDeadline;
  }

  void readFrom(std::unique_ptr<Connection>& c, uint32_t events) {
    int fd = c->fd;
    if (c->paused) {
      if (events & (EPOLLHUP | EPOLLERR)) drop(conns_.find(fd));
      return;
    }
    char buf[kReadSize];
    for (size_t total = 0; total < kReadPerTurn;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        drop(conns_.find(fd));
        return;
      }
      total += static_cast<size_t>(n);
      if (!take(c, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }

  void pause(Connection& c) {
    c.paused = true;
    watch(c.fd, 0, EPOLL_CTL_MOD);
    paused_.push_back(c.fd);
  }

  // The room a body about to be read needs; false (nothing reserved) when there is none yet. The
  // first body always finds room, so that one larger than the budget cannot wait forever.
  bool reserve(Connection& c) {
    size_t need = c.wire.Chunked ? svr_.bodyLimit_ : static_cast<size_t>(c.left);
    if (held_ > 0 && held_ + need > kBodyBudget) return false;
    c.held = need;
    held_ += need;
    return true;
  }

  // Bodies that waited for room, in the order they came, as long as there is room.
  void resumePaused() {
    while (!paused_.empty()) {
      auto it = conns_.find(paused_.front());
      if (it == conns_.end() || !it->second->paused) {
        paused_.erase(paused_.begin());
        continue;
      }
      if (!reserve(*it->second)) return;
      paused_.erase(paused_.begin());
      it->second->paused = false;
      watch(it->first, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      startBody(it->second);
    }
  }

  // A body that has its room begins: what came with the head is used, and a client that waits
  // for leave to send is given it. False once C was passed to a worker or closed.
  bool startBody(std::unique_ptr<Connection>& c) {
    c->body.reserve(c->wire.Chunked ? 0 : static_cast<size_t>(c->left));
    std::string pending = std::move(c->in);
    c->in.clear();
    if (c->wire.ExpectContinue && pending.empty()) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] ssize_t n = ::send(c->fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (pending.empty()) return true;
    return bodyData(c, pending);
  }

  // Uses DATA, just read from C. False once C was passed to a worker or closed.
  bool take(std::unique_ptr<Connection>& c, std::string_view data) {
    if (c->phase == Phase::Idle) startRequest(*c, Clock::now());
    if (c->phase == Phase::Head) {
      size_t from = c->in.size() >= 3 ? c->in.size() - 3 : 0;
      c->in.append(data);
      size_t end = c->in.find("\r\n\r\n", from);
      if (end == std::string::npos || end + 4 > kHeadLimit) {
        if (end == std::string::npos && c->in.size() <= kHeadLimit) return true;
        drop(conns_.find(c->fd));
        return false;
      }
      std::string rest = c->in.substr(end + 4);
      c->in.resize(end + 4);
      return headArrived(c, std::move(rest));
    }
    return bodyData(c, data);
  }

  bool headArrived(std::unique_ptr<Connection>& c, std::string rest) {
    c->wire = parseRequestHead(c->in);
    c->in.clear();
    const WireHead& w = c->wire;
    bool hasBody = w.Chunked || (w.Length && *w.Length > 0);
    if (!w.Framed || (hasBody && !svr_.bodyWanted_(w.Head))) {
      // Refused (or unreadable) before its body: answered at once, and the connection closes.
      c->withoutBody = true;
      c->head = rebuiltHead(w, 0);
      dispatch(c);
      return false;
    }
    if (!hasBody) {
      c->head = rebuiltHead(w, 0);
      c->in = std::move(rest);
      dispatch(c);
      return false;
    }
    c->phase = Phase::Body;
    c->deadline = c->requestDeadline;
    c->received = 0;
    c->chunks = ChunkedReader();
    c->dropBody = false;
    if (!w.Chunked) {
      c->left = *w.Length;
      if (c->left > svr_.bodyLimit_) {
        c->dropBody = true;
        if (w.ExpectContinue) {
          // The client waits to be told to send: tell it no instead.
          c->head = rebuiltHead(w, c->left);
          c->withoutBody = true;
          dispatch(c);
          return false;
        }
      }
    }
    if (c->dropBody) return rest.empty() || bodyData(c, rest);
    c->in = std::move(rest);
    if (!reserve(*c)) {
      pause(*c);
      return true;
    }
    return startBody(c);
  }

  void keep(Connection& c, std::string_view data) {
    c.received += data.size();
    if (c.dropBody) return;
    if (c.received > svr_.bodyLimit_) {
      c.dropBody = true;
      release(c);
      std::string().swap(c.body);
      return;
    }
    c.body.append(data);
  }

  bool bodyData(std::unique_ptr<Connection>& c, std::string_view data) {
    size_t used;
    bool complete;
    if (c->wire.Chunked) {
      used = c->chunks.feed(data, [&](std::string_view piece) { keep(*c, piece); });
      if (c->chunks.failed()) {
        drop(conns_.find(c->fd));
        return false;
      }
      complete = c->chunks.done();
    } else {
      used = static_cast<size_t>(std::min<uint64_t>(c->left, data.size()));
      keep(*c, data.substr(0, used));
      c->left -= used;
      complete = c->left == 0;
    }
    if (!complete) return true;
    c->head = rebuiltHead(c->wire, c->received);
    if (c->dropBody) {
      c->withoutBody = true;
    } else {
      c->in.assign(data.substr(used));
    }
    dispatch(c);
    return false;
  }

  // Hands the complete request of C to a worker.
  void dispatch(std::unique_ptr<Connection>& c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    ++working_;
    Connection* raw = conns_.extract(c->fd).mapped().release();
    pool_.enqueue([this, raw] { work(std::unique_ptr<Connection>(raw)); });
  }

  void work(std::unique_ptr<Connection> c) {
    currentConnection = c->fd;
    largeRequest = false;
    closeAfter = false;
    bool last = ++c->served >= svr_.keepAliveMax() || c->withoutBody;
    bool closed = false;
    bool ok;
    {
      RequestStream stream(*c, svr_.writeTimeoutMs());
      ok = svr_.answer(stream, last, closed);
    }
    std::string().swap(c->body);
    c->head.clear();
    c->wire = WireHead();
    if (largeRequest) {
      // Freed buffers of a large body stay with the heap otherwise.
      largeRequest = false;
      ::malloc_trim(0);
    }
    currentConnection = -1;
    giveBack(std::move(c), ok && !closed && !closeAfter && !last);
  }

  void takeReturned() {
    std::vector<std::pair<std::unique_ptr<Connection>, bool>> back;
    {
      std::lock_guard lock(mu_);
      back.swap(returned_);
    }
    for (auto& [c, keepOpen] : back) {
      --working_;
      release(*c);
      if (!keepOpen) {
        ::close(c->fd);
        continue;
      }
      int fd = c->fd;
      auto now = Clock::now();
      c->phase = Phase::Idle;
      c->since = now;
      c->deadline = now + svr_.keepAliveTimeout();
      c->withoutBody = false;
      std::string pending = std::move(c->in);
      c->in.clear();
      watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
      auto& slot = conns_.emplace(fd, std::move(c)).first->second;
      // The next request may have come with the last one.
      if (!pending.empty()) take(slot, pending);
    }
    resumePaused();
  }

  void sweep(Clock::time_point now) {
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (now >= it->second->deadline) drop(it);
      it = next;
    }
    if (acceptPaused_ != Clock::time_point{} && now - acceptPaused_ >= kSweep) {
      acceptPaused_ = {};
      watch(listener_, EPOLLIN, EPOLL_CTL_MOD);
    }
    resumePaused();
  }

  void finish() {
    // Handlers that stream (event streams) end once the listening socket is gone.
    socket_t sock = svr_.svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
    for (auto& [fd, c] : conns_) ::close(fd);
    conns_.clear();
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      for (auto& [c, keepOpen] : returned_) ::close(c->fd);
      returned_.clear();
    }
    pool_.shutdown();
  }

  LoopbackServer& svr_;
  int listener_;
  int epoll_;
  size_t maxConnections_;
  httplib::ThreadPool pool_;
  std::unordered_map<int, std::unique_ptr<Connection>> conns_;
  std::vector<int> paused_;
  size_t working_ = 0;
  size_t held_ = 0;
  Clock::time_point acceptPaused_{};
  std::mutex mu_;
  bool ended_ = false;
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> returned_;
};

LoopbackServer::LoopbackServer(size_t workers, size_t bodyLimit, BodyWanted bodyWanted)
    : workers_(workers),
      bodyLimit_(bodyLimit),
      bodyWanted_(std::move(bodyWanted)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  set_payload_max_length(bodyLimit);
}

LoopbackServer::~LoopbackServer() {
  if (svr_sock_ != INVALID_SOCKET) ::close(svr_sock_);
  if (wake_ >= 0) ::close(wake_);
}

int LoopbackServer::bindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw common::Error(common::osError("socket", "", errno));
  // Lets a restart take the port while connections of the last run linger; unlike
  // SO_REUSEPORT it never lets two servers listen on one port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) throw common::Error("port " + std::to_string(port) + " is in use");
    throw common::Error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
  }
  svr_sock_ = fd;
  return ntohs(addr.sin_port);
}

bool LoopbackServer::serve() {
  if (svr_sock_ == INVALID_SOCKET) return false;
  size_t limit = descriptorLimit();
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (wake_ < 0 || epoll < 0) {
    if (epoll >= 0) ::close(epoll);
    return false;
  }
  {
    // Half the descriptors at most, so that the catalog, models and photos always find some.
    Loop loop(*this, svr_sock_, epoll, std::clamp<size_t>(limit / 2, 16, kMaxConnections));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = svr_sock_;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, svr_sock_, &ev);
    ev.data.fd = wake_;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake_, &ev);
    serving_ = true;
    loop.run();
    serving_ = false;
  }
  ::close(epoll);
  return true;
}

void LoopbackServer::stopServing() {
  stopping_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
  }
}

bool LoopbackServer::answer(httplib::Stream& strm, bool last, bool& closed) {
  return process_request(strm, last, closed, [](httplib::Request&) {});
}

int LoopbackServer::writeTimeoutMs() const {
  return static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
}

bool LoopbackServer::callerGone() { return currentConnection >= 0 && peerClosed(currentConnection); }

void LoopbackServer::noteLargeRequest() { largeRequest = true; }

void LoopbackServer::closeAfterAnswer() { closeAfter = true; }

}  // namespace ondalux::shell::browser
