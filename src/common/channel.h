/*
 * Producers wait in push while the queue is full and consumers wait in pop while it is empty, one
 * mutex guarding both the items and the closed flag. After close(), push refuses new values, but
 * pop still hands out what is queued before it returns nothing.
 */
#pragma once
// A bounded hand-over queue between the threads of a pipeline.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace ondalux::common {

// A hand-over queue between threads; close() wakes every waiter.
template <class T>
class Channel {
public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  bool push(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    // Tested before the push, so a closed queue takes nothing even when it has room.
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace ondalux::common
