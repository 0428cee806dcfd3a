// Feeds arbitrary bytes to Install as a pack archive, checked against the trusted pack key (the
// development key in development builds, whose seed packs install). Install either fails with
// a common::Error and leaves the models folder empty, or installs one pack folder that then
// passes the full re-validation.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "vision/pack.h"
#include "vision/signing.h"

namespace {

// A private folder for the archive and the models folder, removed at exit.
struct Scratch {
  std::string dir;
  Scratch() {
    dir = "/tmp/ondalux-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) __builtin_trap();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

bool empty(const std::string& dir) {
  std::error_code ec;
  return !std::filesystem::exists(dir, ec) || std::filesystem::is_empty(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  static const std::vector<uint8_t> key = ondalux::vision::PackKey();
  const std::string archive = scratch.dir + "/input.zip";
  const std::string models = scratch.dir + "/models";
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::fclose(f);
  const ondalux::common::Context ctx;
  try {
    const ondalux::vision::Pack pack = ondalux::vision::Install(ctx, archive, models, key, "", nullptr);
    if (pack.Directory != models + "/" + pack.ID) __builtin_trap();
    // What was installed must stand on its own, and be all there is.
    const ondalux::vision::Pack again = ondalux::vision::ValidateDirectory(ctx, pack.Directory, key);
    if (again.ID != pack.ID || again.Space != pack.Space) __builtin_trap();
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(models)) ++entries;
    if (entries != 1) __builtin_trap();
    std::filesystem::remove_all(models);
  } catch (const ondalux::common::Error&) {
    if (!empty(models)) __builtin_trap();
  }
  return 0;
}
