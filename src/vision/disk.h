#pragma once
// Free space on the file system that receives model packs.

#include <cstdint>
#include <string>

namespace ondalux::vision {

/// Bytes available to unprivileged users on the file system holding PATH (statvfs: available
/// blocks times fragment size). Throws common::Error with the operating system's message.
uint64_t statvfsAvailable(const std::string& path);

/// The free-space query of installs and downloads; tests substitute one.
class FreeSpace {
public:
  virtual ~FreeSpace() = default;
  /// Bytes available for PATH; throws common::Error with the operating system's message.
  virtual uint64_t Available(const std::string& path) const = 0;
};

/// statvfsAvailable on the real file systems.
const FreeSpace& systemFreeSpace();

/// Returns when AVAILABLE >= REQUIRED; otherwise throws "not enough space for this model:
/// %.2f GiB required, %.2f GiB available".
void diskBudget(uint64_t available, uint64_t required);

}  // namespace ondalux::vision
