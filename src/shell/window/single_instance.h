#pragma once
// One running window per data directory: an abstract Unix socket named after the directory.
// A second launch hands its arguments to the running instance over that socket and ends.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_descriptor.h"

namespace ondalux::shell::window {

/// "ondalux-desktop-" + 32 hex digits derived from the SHA-256 of DATADIR; never fails.
std::string InstanceID(const std::string& dataDir);

/// The abstract socket name for ID and UID, leading NUL byte included.
std::string socketName(const std::string& id, uid_t uid);

/// True when a peer with user id PEER may hand arguments to a process running as SELF.
bool sameUser(uid_t peer, uid_t self);

/// True when the process on the other end of the connected socket FD runs as our user;
/// false when it does not or its credentials cannot be read.
bool peerAllowed(int fd);

/// The wire form of a hand-over: a count, then each argument, every number 4 bytes big-endian.
std::string encodeArguments(const std::vector<std::string>& arguments);

enum class DecodeState { Incomplete, Complete, Invalid };

/// Reads a hand-over from the bytes received so far. Complete fills OUT; Invalid means the
/// bytes can never form a hand-over (too many or too long arguments, bytes after the end).
DecodeState decodeArguments(std::string_view bytes, std::vector<std::string>& out);

/// The listening side. Construct it before anything slow so that a second launch finds it.
class InstanceServer {
public:
  using Handler = std::function<void(const std::vector<std::string>&)>;

  /// Binds the socket for ID. Returns false (and listens on nothing) when another process
  /// already holds it; throws common::Error when the socket cannot be created.
  bool Listen(const std::string& id);
  /// Starts accepting hand-overs on the default GLib main context; HANDLER runs on that
  /// context for each hand-over from our own user.
  void Watch(Handler handler);
  ~InstanceServer();

private:
  struct Connection;
  static int onAccept(int fd, unsigned condition, void* self);
  static int onReadable(int fd, unsigned condition, void* connection);
  void drop(Connection* c);

  common::FileDescriptor fd_;
  unsigned source_ = 0;
  Handler handler_;
  std::vector<Connection*> connections_;
};

/// Hands ARGUMENTS to the instance holding ID and waits up to TIMEOUT for its one-byte
/// acknowledgement. Returns false when nothing listens there (it quit meanwhile); throws
/// common::Error when the instance is there but does not acknowledge.
bool HandOver(const std::string& id, const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

}  // namespace ondalux::shell::window
