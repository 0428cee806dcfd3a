// The BMP decoder is our own: every layout it reads, and headers that lie about their data.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "image_compare.h"
#include "media/media.h"

namespace ondalux::media {
namespace {

using fixtures::BMPKind;

// Returns the decoder's message, or an empty string when the file decodes. Other exception types
// pass through and fail the test.
std::string errorOf(const std::string& file) {
  try {
    Decode(file, "a.bmp");
  } catch (const common::Error& e) {
    return e.what();
  }
  return "";
}

// Overwrites four bytes in little-endian order, as BMP stores its numbers; at + 3 must lie inside
// the file. The offsets used below are 10 for the pixel offset, 14 for the info header size, 18
// for width, 22 for height and 30 for compression.
void put32(std::string& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) f[at + i] = static_cast<char>((v >> (8 * i)) & 255);
}

TEST(BMP, Layouts) {
  Image translucent = fixtures::gradient(13, 7);  // odd width: rows need padding
  // Alpha runs 3, 7, 11 up to 255 and then starts again at 3, so it is never zero. An image with
  // only zero alpha would come back opaque and could not match.
  for (size_t i = 3; i < translucent.Pixels.size(); i += 4) translucent.Pixels[i] = static_cast<uint8_t>(i % 256);
  // 5-6-5 codes spread over 0..255 the way the decoder scales them.
  Image fiveSixFive(9, 5);
  for (uint32_t y = 0; y < 5; y++) {
    for (uint32_t x = 0; x < 9; x++) {
      // Code 4 of 31 becomes (4 * 255 + 15) / 31 = 33, and 31 becomes 255. The added half of the
      // divisor rounds to nearest; green does the same with 63.
      const uint32_t r = (x * 4) % 32, g = (y * 13 + x) % 64, b = 31 - r;
      uint8_t* p = fiveSixFive.at(x, y);
      p[0] = static_cast<uint8_t>((r * 255 + 15) / 31);
      p[1] = static_cast<uint8_t>((g * 255 + 31) / 63);
      p[2] = static_cast<uint8_t>((b * 255 + 15) / 31);
      p[3] = 255;
    }
  }
  // At one bit per pixel, 19 pixels take three bytes, and the row is padded to four.
  Image twoColours = fixtures::solid(19, 3, 250, 250, 250);
  for (uint32_t x = 0; x < 19; x += 3) twoColours.at(x, 1)[0] = twoColours.at(x, 1)[1] = twoColours.at(x, 1)[2] = 5;
  Image runs = fixtures::quadrants(300, 6);  // runs longer than 255 are split

  const std::vector<std::tuple<const char*, Image, BMPKind>> cases = {
      {"24-bit bottom-up", fixtures::gradient(13, 7), BMPKind::RGB24},
      {"24-bit top-down", fixtures::gradient(13, 7), BMPKind::RGB24TopDown},
      {"32-bit with alpha mask", translucent, BMPKind::BGRA32Fields},
      {"16-bit 5-6-5 masks", fiveSixFive, BMPKind::RGB565},
      {"8-bit palette", fixtures::quadrants(10, 6), BMPKind::Palette8},
      {"1-bit palette", twoColours, BMPKind::Palette1},
      {"8-bit run-length", runs, BMPKind::RLE8},
  };
  for (const auto& [name, img, kind] : cases) {
    SCOPED_TRACE(name);
    Decoded d = Decode(fixtures::bmp(img, kind), "a.bmp");
    // No layout here loses colour, so every pixel must match exactly.
    EXPECT_EQ(fixtures::maxDifference(d.Image, img), 0);
  }
}

TEST(BMP, AlphaMaskWithoutAlphaIsOpaque) {
  // All alpha bytes are zero although the file declares an alpha mask. The decoder takes that as
  // alpha never filled in and returns 255, where a literal reading would give an invisible
  // picture.
  Image clear = fixtures::gradient(4, 4);
  for (size_t i = 3; i < clear.Pixels.size(); i += 4) clear.Pixels[i] = 0;
  Decoded d = Decode(fixtures::bmp(clear, BMPKind::BGRA32Fields), "a.bmp");
  EXPECT_EQ(fixtures::rgba(d.Image, 3, 3)[3], 255);
}

TEST(BMP, LyingHeaders) {
  const std::string good = fixtures::bmp(fixtures::gradient(13, 7), BMPKind::RGB24);
  const std::string palette = fixtures::bmp(fixtures::quadrants(10, 6), BMPKind::Palette8);
  const std::string rle = fixtures::bmp(fixtures::quadrants(300, 6), BMPKind::RLE8);
  struct Case {
    const char* name;
    std::string base;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  // Width and height are signed, so 0xfffffff0 is a width of -16, and a height of -6 means
  // top-down rows, which run-length data may not have. A pixel offset of 54 lies right behind a
  // 14-byte file header and a 40-byte info header, leaving no room for the palette.
  const std::vector<Case> cases = {
      {"pixel offset past the end", good, [](std::string& f) { put32(f, 10, 0xfffffff0u); },
       "invalid BMP image: file is truncated"},
      {"info header size past the end", good, [](std::string& f) { put32(f, 14, 0x7fffffffu); },
       "invalid BMP image: file is truncated"},
      {"width larger than the data", good, [](std::string& f) { put32(f, 18, 4000); },
       "invalid BMP image: file is truncated"},
      {"zero width", good, [](std::string& f) { put32(f, 18, 0); }, "image exceeds the 48 MP decode limit"},
      {"negative width", good, [](std::string& f) { put32(f, 18, 0xfffffff0u); }, "invalid BMP image: negative width"},
      {"most negative height", good, [](std::string& f) { put32(f, 22, 0x80000000u); },
       "image exceeds the 48 MP decode limit"},
      {"over 48 MP", good,
       [](std::string& f) {
         // 48000001 x 1 is a single pixel over the limit.
         put32(f, 18, 48000001);
         put32(f, 22, 1);
       },
       "image exceeds the 48 MP decode limit"},
      {"unknown compression", good, [](std::string& f) { put32(f, 30, 4); },
       "invalid BMP image: unsupported BMP variant"},
      {"palette missing", palette, [](std::string& f) { put32(f, 10, 54); },
       "invalid BMP image: palette is missing or truncated"},
      {"run-length stream cut", rle, [](std::string& f) { f.resize(f.size() - 20); },
       "invalid BMP image: file is truncated"},
      {"run-length top-down", rle, [](std::string& f) { put32(f, 22, static_cast<uint32_t>(-6)); },
       "invalid BMP image: unsupported BMP variant"},
      {"not a bitmap", good, [](std::string& f) { f[0] = 'X'; }, "invalid BMP image: no BMP signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The undamaged file must decode first; otherwise the error below might not come from the
    // damage.
    ASSERT_EQ(errorOf(c.base), "");
    // Works on a copy, as the cases are const.
    std::string f = c.base;
    c.damage(f);
    EXPECT_EQ(errorOf(f), c.error);
  }
}

}  // namespace
}  // namespace ondalux::media
