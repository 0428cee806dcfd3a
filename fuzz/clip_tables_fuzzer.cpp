// Builds CLIP tokenizers from arbitrary tables: the input up to its first NUL byte is the
// vocabulary, the rest the merge list (a fixed valid vocabulary when there is no NUL). An
// accepted pair of tables then encodes the merge text itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.h"
#include "vision/tokenizers.h"

using namespace ondalux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view vocab = R"({"<|startoftext|>": 49406, "<|endoftext|>": 49407, "a": 1, "b</w>": 2, "ab</w>": 3})";
  std::string_view merges = input;
  if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    vocab = input.substr(0, nul);
    merges = input.substr(nul + 1);
  }
  try {
    vision::Tokenizer clip = vision::newCLIP(vocab, merges);
    if (clip(merges).size() != vision::kCLIPTokens) std::abort();
  } catch (const common::Error&) {
  }
  return 0;
}
