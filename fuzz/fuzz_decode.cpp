// libFuzzer target: decoding arbitrary bytes ends in an image or a decoder message ("invalid
// FORMAT image…", the pixel limit, an unknown format or the generic one), never a crash, an
// abort or a read outside the input. The first byte picks the
// file name, so both the extension rules and the signature sniffing are exercised.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"a.jpg", "a.png", "a.gif", "a.bmp", "a.tif", "a.webp", "a.heic", "noext"};
  const std::string name = kNames[data[0] % 8];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    ondalux::media::Decoded d =
        (data[0] & 0x80) ? ondalux::media::DecodeForPreview(bytes, name, 64) : ondalux::media::Decode(bytes, name);
    if (d.Image.Pixels.size() != ondalux::media::Image::byteSize(d.Image.Width, d.Image.Height)) __builtin_trap();
    if (static_cast<int64_t>(d.Image.Width) * d.Image.Height > ondalux::media::kMaxPixels) __builtin_trap();
    if (d.Image.Width * d.Image.Height <= 4096) (void)ondalux::media::Preview(d.Image, 16);
  } catch (const ondalux::common::Error& e) {
    const std::string_view msg = e.what();
    static const char* const kFormats[] = {"JPEG", "PNG", "GIF", "BMP", "TIFF", "WebP", "HEIF"};
    bool named = false;
    for (const char* format : kFormats) {
      const std::string prefix = std::string("invalid ") + format + " image";
      named =
          named || (msg.starts_with(prefix) && (msg.size() == prefix.size() || msg.substr(prefix.size(), 2) == ": "));
    }
    if (!named && msg != "invalid image or metadata" && msg != "image exceeds the 48 MP decode limit" &&
        msg != "not an image in a supported format")
      __builtin_trap();
  }
  return 0;
}
