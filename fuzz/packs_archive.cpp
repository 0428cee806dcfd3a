// Feeds arbitrary bytes to Install as a pack archive. Whatever the input, Install must fail
// cleanly and leave the models folder empty (no pack signed by the throw-away key exists).
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "vision/pack.h"

namespace {

std::string scratch() {
  static std::string dir = [] {
    std::string t = "/tmp/ondalux-fuzz-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) __builtin_trap();
    return t;
  }();
  return dir;
}

bool empty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return true;
  int n = 0;
  while (dirent* e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(d);
  return n == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = scratch() + "/input.zip";
  const std::string models = scratch() + "/models";
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  static const std::vector<uint8_t> key(32, 7);
  try {
    ondalux::vision::Install(ondalux::common::Context(), archive, models, key, "", nullptr);
    __builtin_trap();  // nothing can carry a valid signature for this key
  } catch (const ondalux::common::Error&) {
  }
  if (!empty(models)) __builtin_trap();
  return 0;
}
