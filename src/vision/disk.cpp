/*
 * Asks the operating system how much room a file system has left and turns a shortfall into an
 * error, with the query behind an interface so that callers can be given another source.
 */
#include "vision/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

#include "common/error.h"
#include "common/files.h"

namespace ondalux::vision {

uint64_t statvfsAvailable(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw common::Error(common::osError("statvfs", path, errno));
  // Falls back to the block size when no fragment size is reported; a zero factor would make the
  // disk look full.
  uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<uint64_t>(st.f_bavail) * block;
}

namespace {
class StatvfsSpace final : public FreeSpace {
public:
  uint64_t Available(const std::string& path) const override { return statvfsAvailable(path); }
};
}  // namespace

const FreeSpace& systemFreeSpace() {
  static const StatvfsSpace space;
  return space;
}

// Equal amounts pass. A requirement of 1610612736 bytes prints as 1.50 GiB.
void diskBudget(uint64_t available, uint64_t required) {
  if (available >= required) return;
  constexpr double gib = 1073741824.0;
  char text[160];
  std::snprintf(text, sizeof text, "not enough space for this model: %.2f GiB required, %.2f GiB available",
                static_cast<double>(required) / gib, static_cast<double>(available) / gib);
  throw common::Error(text);
}

}  // namespace ondalux::vision
