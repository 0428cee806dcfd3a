// Feeds arbitrary bytes to the wire-format walker and, as a SentencePiece model, to the SigLIP 2
// tokenizer; an accepted model then encodes texts taken from the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.h"
#include "vision/tokenizers.h"

using namespace ondalux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    vision::protoFields(bytes, [](const vision::ProtoField& f) {
      if (f.Type == vision::WireType::Bytes && !f.Bytes.empty()) {
        // Reading the whole view checks that it lies inside the message.
        volatile char last = f.Bytes.back();
        (void)last;
      }
    });
  } catch (const common::Error&) {
  }
  try {
    vision::Tokenizer siglip = vision::newSigLIP(bytes);
    for (std::string_view text : {std::string_view(), std::string_view("a photo  of a\tcat"), bytes.substr(size / 2)}) {
      if (siglip(text).size() != vision::kSigLIPTokens) std::abort();
    }
  } catch (const common::Error&) {
  }
  return 0;
}
