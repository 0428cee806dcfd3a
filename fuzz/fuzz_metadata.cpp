// libFuzzer target: locating and reading the EXIF block of arbitrary bytes must never crash,
// hang or read outside the input, and the JSON form must always be valid.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string storage;
  const auto block = ondalux::media::exifPayload(bytes, storage);
  if (block && storage.empty()) {
    // A block that is not a copy must lie inside the input.
    if (block->data() < bytes.data() || block->data() + block->size() > bytes.data() + bytes.size()) __builtin_trap();
  }
  const ondalux::media::Metadata m = ondalux::media::readMetadata(bytes);
  const std::string text = nlohmann::json(m).dump();  // throws on invalid UTF-8
  if (nlohmann::json::parse(text).get<ondalux::media::Metadata>() != m) __builtin_trap();
  return 0;
}
