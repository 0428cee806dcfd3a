#pragma once
// Points in time as the program records them; the unit is part of the type's name.

#include <cstdint>

namespace ondalux::common {

/// Milliseconds since the Unix epoch (UTC): every time the catalog records.
using UnixMillis = int64_t;

/// Nanoseconds since the Unix epoch: a file's modification time, as precise as the file system
/// keeps it.
using UnixNanos = int64_t;

}  // namespace ondalux::common
