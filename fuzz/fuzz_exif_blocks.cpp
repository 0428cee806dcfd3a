// libFuzzer target of the per-container EXIF walks and of the EXIF block itself. The first byte
// picks the step; the rest is the file or block. What a walk returns lies inside its input (or
// its storage), a compact block fits what libexif reads and reads again, and a long block reads
// as its compact form does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/exif_blocks.h"

namespace {

using namespace ondalux::media;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkBlock(std::string_view block) {
  const std::optional<std::string> compact = compactExifBlock(block);
  const Metadata read = readExifBlock(block);
  (void)nlohmann::json(read).dump();  // throws on text that is not UTF-8
  if (compact) {
    check(compact->size() <= kExifReadLimit);
    check(exifInTIFF(*compact).has_value());
    // Its main directory is readable, so it compacts again, to the same bytes.
    const std::optional<std::string> again = compactExifBlock(*compact);
    check(again && *again == *compact);
  }
  if (block.size() > kExifReadLimit) check(read == (compact ? readExifBlock(*compact) : Metadata{}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string_view> block;
  std::string storage;
  switch (data[0] % 7) {
    case 0:
      block = exifInTIFF(file);
      check(!block || *block == file);
      break;
    case 1:
      block = exifInJPEG(file);
      break;
    case 2:
      block = exifInPNG(file);
      break;
    case 3:
      block = exifInWebP(file);
      break;
    case 4:
      block = exifInHEIF(file, storage);
      if (block) check(inside(*block, storage));
      break;
    case 5:
      checkBlock(file);
      return 0;
    default:
      (void)readExifBlock(file);
      return 0;
  }
  if (!block) return 0;
  if (storage.empty()) check(inside(*block, file));
  checkBlock(*block);
  return 0;
}
