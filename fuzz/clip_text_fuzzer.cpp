// Encodes arbitrary bytes with the CLIP tokenizer built from the real vocabulary (directory
// ONDALUX_CLIP_DIR, or the environment variable of that name); every result must be framed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vision/tokenizers.h"

using namespace ondalux;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const vision::Tokenizer& clip() {
  static const vision::Tokenizer tokenizer = [] {
    const char* env = std::getenv("ONDALUX_CLIP_DIR");
    std::string dir = env ? env : ONDALUX_CLIP_DIR;
    return vision::newCLIP(readFile(dir + "/vocab.json"), readFile(dir + "/merges.txt"));
  }();
  return tokenizer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<int64_t> ids = clip()(text);
  if (ids.size() != vision::kCLIPTokens || ids[0] != 49406) std::abort();
  bool closed = false;
  for (int64_t id : ids) {
    if (id < 0 || id > 49407) std::abort();
    closed = closed || id == 49407;
  }
  if (!closed) std::abort();
  return 0;
}
