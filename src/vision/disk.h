#pragma once
// Free space on the file system that receives model packs.

#include <cstdint>
#include <string>

namespace ondalux::vision {

/// Bytes available to unprivileged users on the file system holding PATH (statvfs: available
/// blocks times fragment size). Throws common::Error with the operating system's message.
uint64_t statvfsAvailable(const std::string& path);

/// The free-space query used by installs and downloads; tests replace it.
using AvailableBytesFunction = uint64_t (*)(const std::string& path);

/// The current free-space query (statvfsAvailable unless replaced).
AvailableBytesFunction availableBytesFunction();

/// Replaces the free-space query (nullptr restores statvfsAvailable); returns the previous one.
AvailableBytesFunction setAvailableBytesFunction(AvailableBytesFunction fn);

/// Free bytes for PATH through the current query.
uint64_t availableBytes(const std::string& path);

/// Returns when AVAILABLE >= REQUIRED; otherwise throws "not enough space for this model:
/// %.2f GiB required, %.2f GiB available".
void diskBudget(uint64_t available, uint64_t required);

}  // namespace ondalux::vision
