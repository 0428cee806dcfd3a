#include "shell/browser/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/files.h"

namespace ondalux::shell::browser {

namespace {

using Clock = std::chrono::steady_clock;

// A request head larger than this is refused: headers are a few hundred bytes.
constexpr size_t kHeadLimit = 64 * 1024;

thread_local int currentConnection = -1;
thread_local bool largeRequest = false;
thread_local bool closeAfter = false;
thread_local Clock::time_point acceptedAt{};

// The worker pool, noting when each connection was accepted: time spent waiting for a worker
// counts against the head deadline, so clients that trickle their heads cannot queue up.
class Workers final : public httplib::TaskQueue {
public:
  explicit Workers(size_t n) : pool_(n) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn), at = Clock::now()] {
      acceptedAt = at;
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

private:
  httplib::ThreadPool pool_;
};

// Waits up to TIMEOUT_MS for EVENTS on FD.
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

int toMillis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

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

// One connection, kept for all of its requests so that bytes read ahead are not lost. While a
// request head is read, reads past its deadline take only what has already arrived, and fail
// once the head has grown too large.
class Connection final : public httplib::Stream {
public:
  Connection(int fd, int readTimeoutMs, int writeTimeoutMs)
      : fd_(fd), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

  void startHead(Clock::time_point deadline) {
    inHead_ = true;
    deadline_ = deadline;
    headBytes_ = 0;
  }
  void endHead() { inHead_ = false; }
  bool buffered() const { return off_ < len_; }

  bool is_readable() const override { return buffered() || waitFor(fd_, POLLIN, readWait()); }

  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeoutMs_) && !peerClosed(fd_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (inHead_ && headBytes_ >= kHeadLimit) return -1;
      if (!waitFor(fd_, POLLIN, readWait())) return -1;
      if (!inHead_ && size >= sizeof buf_) return received(::recv(fd_, ptr, size, 0));
      ssize_t n = received(::recv(fd_, buf_, sizeof buf_, 0));
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(fd_, POLLOUT, writeTimeoutMs_)) return -1;
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    return n < 0 ? -1 : n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

private:
  int readWait() const {
    if (!inHead_) return readTimeoutMs_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, readTimeoutMs_));
  }

  ssize_t received(ssize_t n) {
    if (n < 0) return -1;
    if (inHead_) headBytes_ += static_cast<size_t>(n);
    return n;
  }

  int fd_;
  int readTimeoutMs_, writeTimeoutMs_;
  bool inHead_ = false;
  Clock::time_point deadline_{};
  size_t headBytes_ = 0;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

}  // namespace

LoopbackServer::LoopbackServer(size_t workers) {
  new_task_queue = [workers] { return new Workers(workers); };
}

int LoopbackServer::bindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

bool LoopbackServer::callerGone() { return currentConnection >= 0 && peerClosed(currentConnection); }

void LoopbackServer::noteLargeRequest() { largeRequest = true; }

void LoopbackServer::closeAfterAnswer() { closeAfter = true; }

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  // Operations start programs (xdg-open): they must not inherit the connection.
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  currentConnection = sock;
  Connection conn(sock, toMillis(read_timeout_sec_, read_timeout_usec_),
                  toMillis(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  auto deadline = acceptedAt + kHeadDeadline;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (left != keep_alive_max_count_ && !conn.buffered()) {
      // An idle connection has the keep-alive time to begin its next request.
      if (!waitFor(sock, POLLIN, static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
      deadline = Clock::now() + kHeadDeadline;
    }
    conn.startHead(deadline);
    bool closed = false;
    largeRequest = false;
    closeAfter = false;
    ok = process_request(conn, left == 1, closed, [&](httplib::Request&) { conn.endHead(); });
    if (largeRequest) {
      // Freed buffers of a large body stay with the thread's heap otherwise.
      largeRequest = false;
      ::malloc_trim(0);
    }
    if (!ok || closed || closeAfter) break;
  }
  currentConnection = -1;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace ondalux::shell::browser
