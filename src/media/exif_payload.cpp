// Finding the EXIF (TIFF-structured) block inside each container. Every walk checks each
// length against the bytes that remain, in 64-bit arithmetic, before using it.

#include <libheif/heif.h>

#include <vector>

#include "media/bytes.h"
#include "media/exif_blocks.h"
#include "media/heif_util.h"

namespace ondalux::media {

namespace {

using bytes::at;
using bytes::has;

// The length is given because the literal holds zero bytes; built from the pointer alone, the view
// would end after "Exif".
const std::string_view kExifHeader("Exif\0\0", 6);

}  // namespace

std::optional<std::string_view> exifInTIFF(std::string_view b) {
  // The whole file is the block, since TIFF offsets count from the start of the file.
  if (at(b, 0, std::string_view("II*\0", 4)) || at(b, 0, std::string_view("MM\0*", 4))) return b;
  return std::nullopt;
}

std::optional<std::string_view> exifInJPEG(std::string_view b) {
  if (!at(b, 0, "\xff\xd8")) return std::nullopt;
  uint64_t pos = 2;
  while (has(b, pos, 4)) {
    if (bytes::u8(b, pos) != 0xff) return std::nullopt;
    const uint8_t marker = bytes::u8(b, pos + 1);
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // end of image, start of scan
    // Steps one byte only, so the second 0xff is tried again as the start of a marker.
    if (marker == 0xff) {                                       // fill byte
      pos++;
      continue;
    }
    const uint64_t len = bytes::be16(b, pos + 2);  // counts itself
    if (len < 2 || !has(b, pos + 2, len)) return std::nullopt;
    // The length covers its own two bytes and the six header bytes, so a segment with length 108
    // gives 100 bytes from pos + 10.
    if (marker == 0xe1 && len > 7 && at(b, pos + 4, kExifHeader)) return b.substr(pos + 10, len - 8);
    pos += 2 + len;
  }
  return std::nullopt;
}

std::optional<std::string_view> exifInPNG(std::string_view b) {
  if (!at(b, 0, "\x89PNG\r\n\x1a\n")) return std::nullopt;
  uint64_t pos = 8;
  // Twelve bytes are the length, type and checksum of a chunk without data; the checksum is not
  // compared.
  while (has(b, pos, 12)) {
    const uint64_t len = bytes::be32(b, pos);
    if (!has(b, pos + 8, len)) return std::nullopt;
    // A chunk of length zero gives an empty view, not nullopt, which ends the search in
    // exifPayload; readExifBlock then returns empty metadata.
    if (at(b, pos + 4, "eXIf")) return b.substr(pos + 8, len);
    pos += 12 + len;
  }
  return std::nullopt;
}

std::optional<std::string_view> exifInWebP(std::string_view b) {
  if (!at(b, 0, "RIFF") || !at(b, 8, "WEBP")) return std::nullopt;
  uint64_t pos = 12;
  while (has(b, pos, 8)) {
    const uint64_t size = bytes::le32(b, pos + 4);
    if (!has(b, pos + 8, size)) return std::nullopt;
    if (at(b, pos, "EXIF")) {
      std::string_view data = b.substr(pos + 8, size);
      if (data.size() > 5 && data.starts_with(kExifHeader)) data.remove_prefix(kExifHeader.size());
      return data;
    }
    // RIFF pads odd-sized data to an even length without counting the pad: size 5 moves on by 14
    // bytes.
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

namespace {

// The Exif item of the primary image; its data starts with a 32-bit offset to the TIFF header.
std::optional<std::string_view> fromHEIF(std::string_view b, std::string& storage) {
  HeifContext ctx(b);
  heif_image_handle* h = ctx.primary();
  if (!h) return std::nullopt;
  const HeifAPI& api = *ctx.api();
  const int n = api.heif_image_handle_get_number_of_metadata_blocks(h, "Exif");
  if (n <= 0) return std::nullopt;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  if (api.heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", ids.data(), n) <= 0) return std::nullopt;
  const size_t size = api.heif_image_handle_get_metadata_size(h, ids[0]);
  // Bounds the allocation below by the size of the file.
  if (size == 0 || size > b.size()) return std::nullopt;
  std::string data(size, '\0');
  if (api.heif_image_handle_get_metadata(h, ids[0], data.data()).code != heif_error_Ok) return std::nullopt;
  if (data.size() <= 7) return std::nullopt;
  const uint64_t offset = bytes::be32(data, 0);
  // With an offset of 6, the block starts at byte 10, after the offset field and six skipped
  // bytes; at least one byte must remain there.
  if (offset + 4 >= data.size()) return std::nullopt;
  // The view must refer to the caller's string, because data is gone on return.
  storage = data.substr(offset + 4);
  return std::string_view(storage);
}

}  // namespace

std::optional<std::string_view> exifInHEIF(std::string_view b, std::string& storage) {
  if (!at(b, 4, "ftyp")) return std::nullopt;
  try {
    return fromHEIF(b, storage);
  } catch (...) {  // allocation failure: no block
    return std::nullopt;
  }
}

std::optional<std::string_view> exifPayload(std::string_view b, std::string& storage) {
  if (b.size() < 12) return std::nullopt;
  // These four return views into the input and share one signature; HEIF needs storage, so it is
  // called separately afterwards.
  for (auto walk : {exifInTIFF, exifInJPEG, exifInPNG, exifInWebP}) {
    if (auto block = walk(b)) return block;
  }
  return exifInHEIF(b, storage);
}

}  // namespace ondalux::media
