#pragma once
// Cancellation for long operations: a stop token plus an optional deadline.

#include <chrono>
#include <optional>
#include <stop_token>

#include "common/error.h"

namespace ondalux::common {

/// What a long operation receives to learn that it should stop.
class Context {
public:
  using Clock = std::chrono::steady_clock;

  /// A context that is never cancelled.
  Context() = default;
  explicit Context(std::stop_token token, std::optional<Clock::time_point> deadline = std::nullopt)
      : token_(std::move(token)), deadline_(deadline) {}

  /// The same cancellation plus a deadline (the earlier one wins).
  Context withDeadline(Clock::time_point deadline) const {
    Context c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
  }

  bool cancelled() const { return token_.stop_requested() || (deadline_ && Clock::now() >= *deadline_); }

  /// Throws Cancelled when the context is done; loops call it before each item.
  void check() const {
    if (cancelled()) throw Cancelled();
  }

  const std::stop_token& token() const { return token_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace ondalux::common
