/*
 * Serves the wall clock as one shared object, built on the first call and handed out by reference.
 */
#include "common/clock.h"

#include "common/util.h"

namespace ondalux::common {

namespace {
class SystemClock final : public Clock {
public:
  UnixMillis nowMillis() const override { return now(); }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace ondalux::common
