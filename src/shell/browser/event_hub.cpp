/*
 * Fans events out to browser streams. Emit() formats a message once and appends it to the queue of
 * each subscription, and the thread serving a stream collects its queue through wait(). The hub's
 * lock is taken before a subscription's, and wait() takes only the latter, so a sleeping reader
 * does not hold up the hub.
 */
#include "shell/browser/event_hub.h"

#include <algorithm>

namespace ondalux::shell::browser {

std::string formatEvent(const std::string& name, const nlohmann::json& datum) {
  // Names come from the program, but a line break would split the message: keep them out.
  std::string safe = name;
  std::replace_if(
      safe.begin(), safe.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // Compact JSON escapes line breaks inside strings, so the datum fits on one data line. Invalid
  // UTF-8 is replaced, where the default handler would throw.
  return "event: " + safe + "\ndata: " + datum.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

std::vector<std::string> EventHub::Subscription::wait(std::chrono::milliseconds timeout, bool& closed) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  // Messages queued before the close are still returned along with the flag, so the caller should
  // send them before ending the stream. An empty result with the flag unset is a timeout.
  closed = closed_;
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void EventHub::Emit(const std::string& name, const nlohmann::json& datum) {
  std::string message = formatEvent(name, datum);
  std::lock_guard lock(mu_);
  if (closed_) return;
  for (auto& sub : subs_) {
    {
      std::lock_guard l(sub->mu_);
      sub->queue_.push_back(message);
    }
    sub->cv_.notify_all();
  }
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  // After a close the caller gets a subscription that is already closed, so its first wait()
  // returns at once; null means only that the stream limit is reached.
  if (closed_) sub->closed_ = true;
  else if (subs_.size() >= maxStreams_) return nullptr;
  else subs_.push_back(sub);
  return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mu_);
  std::erase(subs_, sub);
}

void EventHub::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& sub : subs_) {
    {
      std::lock_guard l(sub->mu_);
      sub->closed_ = true;
    }
    sub->cv_.notify_all();
  }
  // Readers keep their own shared pointers, so dropping the list does not destroy a subscription
  // still in wait().
  subs_.clear();
}

}  // namespace ondalux::shell::browser
