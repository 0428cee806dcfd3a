// BMP: our own decoder. Every offset and size is computed in 64 bits and checked against the
// file before it is used; nothing is read outside BYTES whatever the headers claim.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "media/bytes.h"
#include "media/codecs.h"

namespace ondalux::media {

namespace {

// Turns the bytes of a BMP file into a four-channel pixel image. The header step reads sizes,
// depth, compression and channel masks and rejects combinations the pixel loops can't handle; the
// decode step then relies on those saved fields, so it must come second. Indexed images go through
// a palette, 16- and 32-bit pixels through the masks, and run-length data through its own loop.
// All failures leave through this helper, which never returns.
[[noreturn]] void invalid(std::string_view cause = {}) { invalidImage("BMP", cause); }

constexpr const char* kTruncated = "file is truncated";
constexpr const char* kUnsupported = "unsupported BMP variant";

using bytes::has;
using bytes::le16;
using bytes::le32;

enum Compression : uint32_t { RGB = 0, RLE8 = 1, RLE4 = 2, BITFIELDS = 3, ALPHABITFIELDS = 6 };

// One colour channel held in a bit mask of a 16- or 32-bit pixel.
struct Channel {
  // A zero mask marks an absent channel: get() then yields 0, and the constructor skips its shift
  // loop, which would find no set bit to stop at.
  uint32_t mask = 0;
  unsigned shift = 0;
  uint64_t max = 0;  // largest value of the field

  explicit Channel(uint32_t m = 0) : mask(m) {
    if (!mask) return;
    while (!((mask >> shift) & 1u)) shift++;
    // The mask moved down to bit 0 is also the largest field value: 0x03e0 gives shift 5 and max
    // 31.
    max = static_cast<uint64_t>(mask) >> shift;
  }
  uint8_t get(uint32_t pixel) const {
    if (!mask) return 0;
    const uint64_t v = (static_cast<uint64_t>(pixel & mask) >> shift);
    // Scales to 0..255, rounding to nearest through the added max / 2. With max 31, a field of 16
    // gives (4080 + 15) / 31 = 132, and 31 gives exactly 255.
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};

class BMPDecoder : public Decoder {
public:
  explicit BMPDecoder(std::string_view bytes) : b_(bytes) {}

  void header(uint32_t& width, uint32_t& height) override {
    if (!has(b_, 0, 18) || b_[0] != 'B' || b_[1] != 'M') invalid("no BMP signature");
    dataOffset_ = le32(b_, 10);
    infoSize_ = le32(b_, 14);
    // Once the whole info header is known to be present, the fixed-offset reads below stay in
    // range: the 12-byte form ends at 26 and the 40-byte form at 54.
    if (!has(b_, 14, infoSize_)) invalid(kTruncated);
    int64_t w = 0, h = 0;
    if (infoSize_ == 12) {  // OS/2 core header
      w = le16(b_, 18);
      h = le16(b_, 20);
      bpp_ = le16(b_, 24);
      // Core-header palettes hold three bytes per colour, without the fourth byte of the later
      // format.
      paletteEntry_ = 3;
      readMasks();
    } else if (infoSize_ >= 40) {
      w = static_cast<int32_t>(le32(b_, 18));
      h = static_cast<int32_t>(le32(b_, 22));
      bpp_ = le16(b_, 28);
      compression_ = le32(b_, 30);
      colorsUsed_ = le32(b_, 46);
      if (infoSize_ == 64 && compression_ != RGB) invalid(kUnsupported);  // OS/2 v2 codes mean other things
      readMasks();
    } else {
      invalid(kUnsupported);
    }
    if (h < 0) {
      // A negative height means the rows are stored top first. Because h has 64 bits, negating
      // even the smallest 32-bit value doesn't overflow.
      topDown_ = true;
      h = -h;
    }
    if (w < 0) invalid("negative width");
    // Needs the masks, so it runs after readMasks().
    checkFormat();
    checkPixelLimit(static_cast<uint64_t>(w), static_cast<uint64_t>(h));
    width_ = width = static_cast<uint32_t>(w);
    height_ = height = static_cast<uint32_t>(h);
  }

  Image decode(uint32_t) override {
    if (bpp_ <= 8) readPalette();
    // Uncompressed data has a known length, so a short file fails before the image is allocated.
    // The length of run-length data isn't known in advance; decodeRLE() checks it at each read.
    if (compression_ != RLE8 && compression_ != RLE4 && !has(b_, dataOffset_, stride() * height_)) invalid(kTruncated);
    Image img(width_, height_);
    if (compression_ == RLE8 || compression_ == RLE4) {
      decodeRLE(img);
    } else {
      decodeRows(img);
    }
    return img;
  }

private:
  void readMasks() {
    const bool v4 = infoSize_ >= 56;
    if (compression_ == BITFIELDS || compression_ == ALPHABITFIELDS) {
      // Masks sit inside larger headers, or follow a 40-byte header.
      const uint64_t at = 14 + 40;
      const unsigned count = compression_ == ALPHABITFIELDS || v4 ? 4 : 3;
      if (!has(b_, at, 4ull * count)) invalid(kTruncated);
      red_ = Channel(le32(b_, at));
      green_ = Channel(le32(b_, at + 4));
      blue_ = Channel(le32(b_, at + 8));
      if (count == 4) alpha_ = Channel(le32(b_, at + 12));
      // Only a 40-byte header has its masks outside it, pushing the palette 12 or 16 bytes further
      // on; larger headers already count them in infoSize_.
      masksAfterHeader_ = infoSize_ == 40 ? 4u * count : 0;
    } else if (bpp_ == 16) {
      red_ = Channel(0x7c00);
      green_ = Channel(0x03e0);
      blue_ = Channel(0x001f);
    } else if (bpp_ == 32) {
      red_ = Channel(0x00ff0000);
      green_ = Channel(0x0000ff00);
      blue_ = Channel(0x000000ff);
    }
  }

  // Limits depth to the values that readPalette() and the pixel loops handle. Run-length data must
  // be bottom-up and match its code's depth, which also keeps its indices inside the palette.
  void checkFormat() const {
    switch (compression_) {
      case RGB:
        if (bpp_ != 1 && bpp_ != 4 && bpp_ != 8 && bpp_ != 16 && bpp_ != 24 && bpp_ != 32) invalid(kUnsupported);
        return;
      case RLE8:
        if (bpp_ != 8 || topDown_) invalid(kUnsupported);
        return;
      case RLE4:
        if (bpp_ != 4 || topDown_) invalid(kUnsupported);
        return;
      case BITFIELDS:
      case ALPHABITFIELDS:
        if (bpp_ != 16 && bpp_ != 32) invalid(kUnsupported);
        if (!red_.mask && !green_.mask && !blue_.mask) invalid(kUnsupported);
        return;
      default:
        invalid(kUnsupported);  // embedded JPEG/PNG and other rarities
    }
  }

  void readPalette() {
    const uint64_t limit = 1ull << bpp_;
    uint64_t count = colorsUsed_ == 0 ? limit : std::min<uint64_t>(colorsUsed_, limit);
    const uint64_t at = 14ull + infoSize_ + masksAfterHeader_;
    // A palette shorter than announced is cut at the pixel data; a missing one is an error.
    const uint64_t room = dataOffset_ > at ? (dataOffset_ - at) / paletteEntry_ : 0;
    count = std::min(count, room);
    if (count == 0 || !has(b_, at, count * paletteEntry_)) invalid("palette is missing or truncated");
    // Sized for every index the depth can express, with opaque black for entries the file omits,
    // so setIndexed() needs no bounds check.
    palette_.assign(limit, {0, 0, 0, 255});
    for (uint64_t i = 0; i < count; i++) {
      const uint64_t p = at + i * paletteEntry_;
      // Stored as blue, green, red; kept as red, green, blue and opaque alpha.
      palette_[i] = {bytes::u8(b_, p + 2), bytes::u8(b_, p + 1), bytes::u8(b_, p), 255};
    }
  }

  uint8_t* rowOut(Image& img, uint64_t storedRow) const {
    // In a bottom-up image of height 10, stored row 0 lands on row 9.
    const uint32_t y = topDown_ ? static_cast<uint32_t>(storedRow) : height_ - 1 - static_cast<uint32_t>(storedRow);
    return img.row(y);
  }

  void setIndexed(uint8_t* out, unsigned index) const {
    const auto& c = palette_[index];
    out[0] = c[0];
    out[1] = c[1];
    out[2] = c[2];
    out[3] = c[3];
  }

  // Rows are padded to four bytes: 5 pixels at 24 bits are 120 bits, giving 151 / 32 * 4 = 16
  // bytes.
  uint64_t stride() const { return (static_cast<uint64_t>(width_) * bpp_ + 31) / 32 * 4; }

  void decodeRows(Image& img) {
    const uint64_t stride = this->stride();
    if (!has(b_, dataOffset_, stride * height_)) invalid(kTruncated);
    const bool alpha = alpha_.mask != 0;
    bool anyAlpha = false;
    for (uint64_t r = 0; r < height_; r++) {
      const uint64_t in = dataOffset_ + r * stride;
      uint8_t* out = rowOut(img, r);
      for (uint32_t x = 0; x < width_; x++, out += 4) {
        switch (bpp_) {
          case 1:
          case 4:
          case 8: {
            const uint64_t bit = static_cast<uint64_t>(x) * bpp_;
            const unsigned byte = bytes::u8(b_, in + bit / 8);
            // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 shifts by 4 for the
            // high half and x = 3 by 0 for the low half.
            const unsigned index = (byte >> (8 - bpp_ - bit % 8)) & ((1u << bpp_) - 1);
            setIndexed(out, index);
            break;
          }
          case 24: {
            const uint64_t p = in + 3ull * x;
            out[0] = bytes::u8(b_, p + 2);
            out[1] = bytes::u8(b_, p + 1);
            out[2] = bytes::u8(b_, p);
            out[3] = 255;
            break;
          }
          case 16:
          case 32: {
            const uint32_t v = bpp_ == 16 ? le16(b_, in + 2ull * x) : le32(b_, in + 4ull * x);
            out[0] = red_.get(v);
            out[1] = green_.get(v);
            out[2] = blue_.get(v);
            // Without an alpha mask the spare bits of the pixel are ignored.
            out[3] = alpha ? alpha_.get(v) : 255;
            anyAlpha |= alpha && out[3] != 0;
            break;
          }
          default:
            invalid();
        }
      }
    }
    // Many writers declare an alpha mask but leave it zero: such an image is opaque.
    if (alpha && !anyAlpha) {
      for (size_t i = 3; i < img.Pixels.size(); i += 4) img.Pixels[i] = 255;
    }
  }

  // Run-length encoded 4- and 8-bit images, stored bottom-up. Pixels the stream skips stay
  // transparent. The stream must reach its end-of-bitmap code or fill every row.
  void decodeRLE(Image& img) {
    const bool four = compression_ == RLE4;
    uint64_t pos = dataOffset_;
    uint64_t x = 0, row = 0;
    auto put = [&](unsigned index) {
      // Pixels beyond the right edge are dropped, not wrapped, while x still advances.
      if (x < width_ && row < height_) setIndexed(rowOut(img, row) + 4 * x, index);
      x++;
    };
    // Each pass consumes at least two bytes, so a stream without an end code stops at the last row
    // or at the truncation check.
    for (;;) {
      if (row >= height_) return;
      if (!has(b_, pos, 2)) invalid(kTruncated);
      const unsigned count = bytes::u8(b_, pos), value = bytes::u8(b_, pos + 1);
      pos += 2;
      if (count > 0) {
        // In 4-bit data the two halves alternate: count 5 with value 0x12 writes 1, 2, 1, 2, 1.
        for (unsigned i = 0; i < count; i++) put(four ? (i % 2 ? value & 15 : value >> 4) : value);
        continue;
      }
      switch (value) {
        case 0:  // end of line
          x = 0;
          row++;
          break;
        case 1:  // end of bitmap
          return;
        case 2:  // move right and up
          if (!has(b_, pos, 2)) invalid(kTruncated);
          x += bytes::u8(b_, pos);
          // The offsets are unsigned, so the position never moves back; a jump past the last row
          // ends decoding at the top of the loop.
          row += bytes::u8(b_, pos + 1);
          pos += 2;
          break;
        default: {  // VALUE literal indices, padded to 16 bits
          const uint64_t len = four ? (value + 1ull) / 2 : value;
          if (!has(b_, pos, len)) invalid(kTruncated);
          for (unsigned i = 0; i < value; i++) {
            const unsigned byte = bytes::u8(b_, pos + (four ? i / 2 : i));
            put(four ? (i % 2 ? byte & 15 : byte >> 4) : byte);
          }
          // Five 4-bit indices take 3 bytes, and the position moves on by 4.
          pos += (len + 1) & ~1ull;
        }
      }
    }
  }

  std::string_view b_;
  uint64_t dataOffset_ = 0;
  uint32_t infoSize_ = 0;
  unsigned bpp_ = 0;
  uint32_t compression_ = RGB;
  uint32_t colorsUsed_ = 0;
  unsigned paletteEntry_ = 4;
  uint32_t masksAfterHeader_ = 0;
  bool topDown_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  Channel red_, green_, blue_, alpha_;
  std::vector<std::array<uint8_t, 4>> palette_;
};

}  // namespace

// The decoder keeps only a view, so the bytes must outlive it.
std::unique_ptr<Decoder> makeBMPDecoder(std::string_view bytes) { return std::make_unique<BMPDecoder>(bytes); }

}  // namespace ondalux::media
