#pragma once
// The prepare → commit shape the page's two-step operations share: a search kept for its pages,
// an export previewed for its copy, a categorisation plan previewed for its run.

#include <cstdint>
#include <memory>
#include <utility>

namespace ondalux::app {

/// One value an operation prepared for a later one. The value is made outside any lock from a
/// ticket taken first, and committed only while that ticket still holds; whatever makes a
/// prepared value meaningless (a changed selection, another model) invalidates it. Not locked
/// itself: the session that owns it guards it with its own lock.
template <class T>
class Prepared {
public:
  using Ticket = uint64_t;

  /// The ticket a value prepared from now on commits with.
  Ticket ticket() const { return generation_; }
  /// Drops the value and ends every ticket taken so far; returns the next one.
  Ticket invalidate() {
    value_.reset();
    return ++generation_;
  }
  /// Keeps VALUE when TICKET still holds; false (and nothing kept) when it was invalidated.
  bool commit(Ticket ticket, std::shared_ptr<const T> value) {
    if (ticket != generation_) return false;
    value_ = std::move(value);
    return true;
  }
  /// The committed value; empty when none.
  const std::shared_ptr<const T>& value() const { return value_; }
  /// Drops the value when it still is VALUE (a newer one stays); tickets stay valid.
  void release(const std::shared_ptr<const T>& value) {
    if (value_ == value) value_.reset();
  }

private:
  std::shared_ptr<const T> value_;
  Ticket generation_ = 0;
};

}  // namespace ondalux::app
