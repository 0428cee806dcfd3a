#pragma once
// The wall clock, as every recorded time reads it: milliseconds since the Unix epoch.

#include "common/time.h"

namespace ondalux::common {

/// A source of the current time; tests substitute one they move by hand.
class Clock {
public:
  virtual ~Clock() = default;
  /// Milliseconds since the Unix epoch (UTC). May step backwards when the system time is set.
  virtual UnixMillis nowMillis() const = 0;
};

/// The operating system's real-time clock.
const Clock& systemClock();

}  // namespace ondalux::common
