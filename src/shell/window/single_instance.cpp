/*
 * Lets one process per id claim an abstract Unix socket name and receive the command lines of
 * later launches over it. Listen claims the name and Watch, called later, attaches the socket to
 * the GLib main context; connections made in between wait in the listen backlog. From there
 * onAccept makes a Connection for an admitted peer, onReadable gathers its bytes until
 * decodeArguments reaches a verdict, and drop ends it. HandOver is the client side of the same
 * exchange: it connects, sends what encodeArguments builds and waits for one byte of value 1.
 */
#include "shell/window/single_instance.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/util.h"

namespace ondalux::shell::window {

namespace {

// A command line is small; anything bigger is not a launch and is dropped unread.
constexpr uint32_t kMaxArguments = 4096;
constexpr size_t kMaxBytes = 1 << 20;

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Advances POS only on success. The subtraction is unsigned, so POS must not exceed the size of
// BYTES; decodeArguments keeps to that by checking a length before stepping over it.
bool getU32(std::string_view bytes, size_t& pos, uint32_t& v) {
  if (bytes.size() - pos < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[pos + i]);
  pos += 4;
  return true;
}

sockaddr_un addressFor(const std::string& id, socklen_t& length) {
  std::string name = socketName(id, ::getuid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() > sizeof(addr.sun_path)) throw common::Error("single-instance socket name too long");
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length covers the name exactly. In an abstract address every byte within the length
  // belongs to the name, so passing sizeof addr would name a different, zero-padded socket.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return addr;
}

}  // namespace

std::string InstanceID(const std::string& dataDir) {
  // The directory is hashed as text, so it must be spelled the same way to give the same id.
  // Encoding the 16 digest characters as hex once more makes the 32 digits.
  std::string digits = common::sha256Hex(dataDir).substr(0, 16);
  return "ondalux-desktop-" + common::hex(digits);
}

std::string socketName(const std::string& id, uid_t uid) {
  return std::string(1, '\0') + id + "/" + std::to_string(uid);
}

bool sameUser(uid_t peer, uid_t self) { return peer == self; }

bool peerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return sameUser(cred.uid, ::getuid());
}

std::string encodeArguments(const std::vector<std::string>& arguments) {
  std::string out;
  putU32(out, static_cast<uint32_t>(arguments.size()));
  for (const auto& a : arguments) {
    putU32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  return out;
}

// Parses from the first byte on every call and changes OUT only on Complete. The single argument
// "a" takes 9 bytes: count 1, length 1, then 0x61. Eight of them give Incomplete, nine give
// Complete, and a tenth makes the result Invalid.
DecodeState decodeArguments(std::string_view bytes, std::vector<std::string>& out) {
  if (bytes.size() > kMaxBytes) return DecodeState::Invalid;
  size_t pos = 0;
  uint32_t count = 0;
  if (!getU32(bytes, pos, count)) return DecodeState::Incomplete;
  if (count > kMaxArguments) return DecodeState::Invalid;
  std::vector<std::string> args;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    if (!getU32(bytes, pos, len)) return DecodeState::Incomplete;
    if (len > kMaxBytes) return DecodeState::Invalid;
    if (bytes.size() - pos < len) return DecodeState::Incomplete;
    args.emplace_back(bytes.substr(pos, len));
    pos += len;
  }
  if (pos != bytes.size()) return DecodeState::Invalid;
  out = std::move(args);
  return DecodeState::Complete;
}

struct InstanceServer::Connection {
  InstanceServer* server = nullptr;
  common::FileDescriptor fd;
  unsigned source = 0;
  std::string bytes;
};

bool InstanceServer::Listen(const std::string& id) {
  socklen_t len = 0;
  sockaddr_un addr = addressFor(id, len);
  // CLOEXEC: a child such as xdg-open must not keep the name alive after we quit.
  common::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw common::Error(std::string("single-instance socket: ") + std::strerror(errno));
  // The bind is the atomic claim: the kernel gives the name to one socket at a time and frees it
  // when that socket is closed, so there is no stale file to remove first.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) return false;
    throw common::Error(std::string("single-instance socket: ") + std::strerror(errno));
  }
  if (::listen(fd.get(), 16) != 0) throw common::Error(std::string("single-instance socket: ") + std::strerror(errno));
  fd_ = std::move(fd);
  return true;
}

void InstanceServer::Watch(Handler handler) {
  handler_ = std::move(handler);
  if (fd_.valid() && source_ == 0)
    source_ = g_unix_fd_add(fd_.get(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceServer::onAccept), this);
}

InstanceServer::~InstanceServer() {
  for (Connection* c : connections_) {
    // The source holds a raw pointer to the Connection, so it has to go before the delete.
    g_source_remove(c->source);
    delete c;
  }
  if (source_) g_source_remove(source_);
}

int InstanceServer::onAccept(int fd, unsigned, void* data) {
  auto* self = static_cast<InstanceServer*>(data);
  // Takes every pending connection in one go; the loop ends because the listening socket is
  // non-blocking.
  for (;;) {
    common::FileDescriptor c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c.valid()) break;
    // Abstract sockets carry no file permissions: anyone on the machine can connect.
    if (!peerAllowed(c.get())) continue;
    auto* conn = new Connection{self, std::move(c), 0, {}};
    conn->source =
        g_unix_fd_add(conn->fd.get(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceServer::onReadable), conn);
    self->connections_.push_back(conn);
  }
  return G_SOURCE_CONTINUE;
}

int InstanceServer::onReadable(int fd, unsigned, void* data) {
  auto* conn = static_cast<Connection*>(data);
  InstanceServer* self = conn->server;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) break;  // closed before a whole hand-over arrived
    conn->bytes.append(buf, static_cast<size_t>(n));
    std::vector<std::string> args;
    DecodeState state = decodeArguments(conn->bytes, args);
    // Back to recv, which reports EAGAIN once drained; the partial bytes stay in the Connection
    // until the next wake-up.
    if (state == DecodeState::Incomplete) continue;
    if (state == DecodeState::Complete) {
      // Acknowledged once taken: the second launch may end knowing the hand-over is done.
      if (self->handler_) self->handler_(args);
      common::writeAll(fd, std::string_view("\x01", 1));
    }
    break;
  }
  // This frees conn. The source is removed by the return value below, so drop must not remove it
  // as well.
  self->drop(conn);
  return G_SOURCE_REMOVE;
}

void InstanceServer::drop(Connection* c) {
  connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
  delete c;
}

bool HandOver(const std::string& id, const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  socklen_t len = 0;
  sockaddr_un addr = addressFor(id, len);
  common::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw common::Error(std::string("single-instance socket: ") + std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return false;
    throw common::Error(std::string("could not reach the running instance: ") + std::strerror(errno));
  }
  bool sent = common::writeAll(fd.get(), encodeArguments(arguments)) == 0;
  char ack = 0;
  bool acked = false;
  if (sent) {
    pollfd p{fd.get(), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    // A peer that closes without acknowledging also makes the socket readable, but recv then
    // returns 0, so a refused hand-over is not mistaken for an accepted one.
    acked = r > 0 && ::recv(fd.get(), &ack, 1, 0) == 1 && ack == 1;
  }
  fd.close();
  if (!acked) throw common::Error("the running instance did not answer");
  return true;
}

}  // namespace ondalux::shell::window
