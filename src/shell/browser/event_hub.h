#pragma once
// Application events fanned out to every open /events stream.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell.h"

namespace ondalux::shell::browser {

class EventHub : public app::Events {
public:
  /// At most MAX_STREAMS listeners at a time: each open stream holds a worker of the server.
  explicit EventHub(size_t maxStreams) : maxStreams_(maxStreams) {}

  /// One listener's queue of formatted event-stream messages.
  class Subscription {
  public:
    /// Waits up to TIMEOUT for messages; returns those queued (empty on timeout).
    /// Sets CLOSED when the hub has shut down.
    std::vector<std::string> wait(std::chrono::milliseconds timeout, bool& closed);

  private:
    friend class EventHub;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  /// Queues the event for every current subscriber; ignored after close().
  void Emit(const std::string& name, const nlohmann::json& datum) override;

  /// A new listener; it receives every event emitted from now on. Null when MAX_STREAMS
  /// listeners are open.
  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& sub);

  /// Ends every stream; later subscriptions start closed.
  void close();

private:
  const size_t maxStreams_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

/// "event: NAME\ndata: JSON\n\n".
std::string formatEvent(const std::string& name, const nlohmann::json& datum);

}  // namespace ondalux::shell::browser
