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

  /// A new listener; it receives every event emitted from now on.
  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& sub);

  /// Ends every stream; later subscriptions start closed.
  void close();

private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

/// "event: NAME\ndata: JSON\n\n".
std::string formatEvent(const std::string& name, const nlohmann::json& datum);

}  // namespace ondalux::shell::browser
