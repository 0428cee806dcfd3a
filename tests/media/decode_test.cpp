// Decoding every format: choice of decoder, pixel limit, orientation, damaged files.

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "common/context.h"
#include "fixtures.h"
#include "image_compare.h"
#include "media/media.h"

namespace ondalux::media {
namespace {

using fixtures::ExifBuilder;
using fixtures::maxDifference;
using fixtures::rgba;

// Given when the content matches no known format, which also covers empty input.
constexpr const char* kUnknownFormat = "not an image in a supported format";
constexpr const char* kTooLarge = "image exceeds the 48 MP decode limit";

// Returns the message of a refused file, or an empty string when it decodes. Exceptions that are
// not common::Error are not caught and fail the test.
std::string decodeError(const std::string& bytes, const std::string& name) {
  try {
    Decode(bytes, name);
  } catch (const common::Error& e) {
    return e.what();
  }
  return "";
}

// An Exif block holding only the orientation tag, 0x0112. The code is not checked here, so tests
// can also store values outside 1 to 8.
std::string orientationBlock(uint16_t code) {
  return ExifBuilder().shorts(ExifBuilder::Dir::Main, 0x0112, {code}).build();
}

// A small image with transparency and few colours, so that GIF and palettes can hold it exactly.
Image iconWithHole() {
  Image img = fixtures::quadrants(16, 12);
  // Clears a 4 x 4 hole, columns 6 to 9 and rows 4 to 7. Colour is zeroed along with alpha, so the
  // exact comparisons cover the colour under the hole too.
  for (uint32_t y = 4; y < 8; y++) {
    for (uint32_t x = 6; x < 10; x++) img.at(x, y)[0] = img.at(x, y)[1] = img.at(x, y)[2] = img.at(x, y)[3] = 0;
  }
  return img;
}

// One file and what it should decode to. The name is kept apart from the bytes because it takes
// part in choosing the decoder, and tolerance is the largest channel difference allowed.
struct RoundTrip {
  const char* name;
  std::string file;
  std::string fileName;
  Image want;
  int tolerance;
};

TEST(Decode, EveryFormatRoundTrips) {
  const Image photo = fixtures::gradient(32, 24);
  const Image icon = iconWithHole();
  // Lossy formats get some room, 12 for JPEG and 24 for HEIF; the others must match exactly. The
  // wrongly named files show that names such as .jpg, .png and .gif do not bind the decoder. In
  // the files with two frames the second is plain grey, so returning it by mistake would be
  // noticed.
  std::vector<RoundTrip> cases = {
      {"jpeg", fixtures::jpeg(photo), "a.jpg", photo, 12},
      {"png with alpha", fixtures::png(icon), "a.png", icon, 0},
      {"gif with a transparent entry", fixtures::gif({icon}), "a.gif", icon, 0},
      {"interlaced gif", fixtures::gif({icon}, true), "a.gif", icon, 0},
      {"gif first frame of two", fixtures::gif({icon, fixtures::solid(16, 12, 9, 9, 9)}), "a.gif", icon, 0},
      {"bmp", fixtures::bmp(photo, fixtures::BMPKind::RGB24), "a.bmp", photo, 0},
      {"tiff", fixtures::tiff(icon), "a.tif", icon, 0},
      {"lossless webp", fixtures::webp(icon), "a.webp", icon, 0},
      {"animated webp first frame", fixtures::animatedWebP({icon, fixtures::solid(16, 12, 9, 9, 9)}), "a.webp", icon,
       0},
      {"png named .jpg", fixtures::png(icon), "a.jpg", icon, 0},
      {"jpeg named .png", fixtures::jpeg(photo), "a.png", photo, 12},
      {"gif without extension", fixtures::gif({icon}), "/photos/noname", icon, 0},
      {"webp named .jpeg", fixtures::webp(icon), "x.JPEG", icon, 0},
      {"tiff named .gif", fixtures::tiff(icon), "x.gif", icon, 0},
      {"bmp named .png", fixtures::bmp(photo, fixtures::BMPKind::RGB24), "x.png", photo, 0},
  };
  // HEIF files can be made only when the local libheif has an encoder; without one these cases are
  // left out and the rest still run.
  if (fixtures::heifEncoderAvailable()) {
    cases.push_back({"heif", fixtures::heif(photo), "a.heic", photo, 24});
    cases.push_back({"heif named .jpg", fixtures::heif(photo), "a.jpg", photo, 24});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.file, c.fileName);
    EXPECT_LE(maxDifference(d.Image, c.want), c.tolerance);
    // The metadata must give the size of the decoded picture as well, not just the pixels.
    EXPECT_EQ(d.Metadata.Width, c.want.Width);
    EXPECT_EQ(d.Metadata.Height, c.want.Height);
  }
}

TEST(Decode, CMYKJPEG) {
  // Inverted CMYK as Adobe writes it: 255 means no ink. No cyan or yellow ink, full magenta.
  std::vector<uint8_t> cmyk(16 * 16 * 4);
  for (size_t i = 0; i < cmyk.size(); i += 4) cmyk[i] = 255, cmyk[i + 1] = 0, cmyk[i + 2] = 255, cmyk[i + 3] = 255;
  // The file is made with libjpeg-turbo directly, as the test needs CMYK input.
  tjhandle tj = tjInitCompress();
  // Null with size 0 lets tjCompress2 allocate the output itself, and that buffer has to be
  // released with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A row is 64 bytes long: 16 pixels of four channels. TJSAMP_444 keeps the colour channels at
  // full resolution.
  ASSERT_EQ(tjCompress2(tj, cmyk.data(), 16, 64, 16, TJPF_CMYK, &out, &size, TJSAMP_444, 95, 0), 0);
  // Copies the bytes out before tjFree releases them.
  std::string file(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  Decoded d = Decode(file, "cmyk.jpg");
  // Without cyan and yellow ink, red and blue stay at 255, and full magenta takes green to 0.
  // Reading the values without the inversion would give a very different colour.
  EXPECT_LE(maxDifference(d.Image, fixtures::solid(16, 16, 255, 0, 255)), 8);
}

// The extension picks the decoder for .bmp .tif .tiff .webp .heic .heif; anything else by content.
TEST(Decode, ExtensionDecidesForItsFormats) {
  // A PNG starts with the bytes 89 50. Read as a little-endian number they are 0x5089, or 20617,
  // which is the bad magic number libtiff reports below.
  const std::string png = fixtures::png(fixtures::gradient(4, 4));
  // Each of those decoders refuses the PNG in its own words.
  const std::pair<const char*, std::string> named[] = {
      {"a.bmp", "invalid BMP image: no BMP signature"},
      {"a.tif", "invalid TIFF image: Not a TIFF or MDI file, bad magic number 20617 (0x5089)"},
      {"a.TIFF", "invalid TIFF image: Not a TIFF or MDI file, bad magic number 20617 (0x5089)"},
      {"a.webp", "invalid WebP image: bitstream error"},
      {"a.heic", "invalid HEIF image: no readable image in the container"},
      {"a.heif", "invalid HEIF image: no readable image in the container"},
  };
  // Upper case is included, so .TIFF has to select the same decoder as .tif.
  for (const auto& [name, message] : named) EXPECT_EQ(decodeError(png, name), message) << name;
  for (const char* name : {"a.png", "a.jpg", "a.JPEG", "a.gif", "a.txt", "a"})
    EXPECT_EQ(decodeError(png, name), "") << name;
  // With no usable extension and no known content the general message is given, and an empty file
  // is treated the same way.
  EXPECT_EQ(decodeError(std::string(100, 'z'), "a.jpg"), kUnknownFormat);
  EXPECT_EQ(decodeError("", "a.jpg"), kUnknownFormat);
}

// A patched SOF lets a tiny JPEG claim any size without pixel data to match.
TEST(Decode, PixelLimitBeforeAnyPixel) {
  // Header-only files: a refusal with the limit message shows the pixels were never needed;
  // within the limit the same files fail only when their pixels are decoded.
  struct Case {
    const char* name;
    std::string file;
    std::string fileName;
    const char* error;
  };
  // The limit is 48,000,000 pixels in total, whatever the shape. 8000 x 6000 meets it exactly and
  // goes on to fail on its absent pixels, while 8001 x 6000 is 48,006,000 and is refused from the
  // header. The strips of 48000001 x 1 and 1 x 48000001 are over by one pixel.
  const std::vector<Case> cases = {
      {"png 8001 x 6000", fixtures::pngHeaderOnly(8001, 6000), "a.png", kTooLarge},
      {"png 48000001 x 1", fixtures::pngHeaderOnly(48000001, 1), "a.png", kTooLarge},
      {"png 1 x 48000001", fixtures::pngHeaderOnly(1, 48000001), "a.png", kTooLarge},
      {"png 8000 x 6000 reaches the pixels", fixtures::pngHeaderOnly(8000, 6000), "a.png",
       "invalid PNG image: invalid chunk position"},
      {"bmp 8001 x 6000", fixtures::bmpHeaderOnly(8001, 6000), "a.bmp", kTooLarge},
      {"bmp 8000 x 6000 reaches the pixels", fixtures::bmpHeaderOnly(8000, 6000), "a.bmp",
       "invalid BMP image: file is truncated"},
      {"gif 8001 x 6000", fixtures::gifHeaderOnly(8001, 6000), "a.gif", kTooLarge},
      {"webp 8001 x 6000", fixtures::webpHeaderOnly(8001, 6000), "a.webp", kTooLarge},
      {"jpeg 8001 x 6000", fixtures::jpegClaiming(8001, 6000), "a.jpg", kTooLarge},
      {"jpeg 6000 x 8001", fixtures::jpegClaiming(6000, 8001), "a.jpg", kTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.file, c.fileName), c.error) << c.name;
}

// The counterpart to the refusals: a real file of exactly 48,000,000 pixels has to decode in full.
TEST(Decode, FortyEightMegapixelsDecode) {
  Decoded d = Decode(fixtures::grayJPEG(8000, 6000, 200), "big.jpg");
  EXPECT_EQ(d.Image.Width, 8000u);
  EXPECT_EQ(d.Image.Height, 6000u);
  // The last pixel of the last row shows that decoding ran to the end; a grey file must also fill
  // all three colour channels and an opaque alpha.
  EXPECT_EQ(rgba(d.Image, 7999, 5999), (std::array<int, 4>{200, 200, 200, 255}));
}

// Pixel values a..f of a 3 x 2 image, and the upright layout each orientation code gives.
TEST(Decode, OrientationCodes) {
  Image src(3, 2);
  // Only red and alpha are set: red carries 10 to 60 as the pixel's identity, and alpha 255 keeps
  // the pixels opaque.
  for (uint32_t i = 0; i < 6; i++)
    src.at(i % 3, i / 3)[0] = static_cast<uint8_t>(10 * (i + 1)), src.at(i % 3, i / 3)[3] = 255;
  const int a = 10, b = 20, c = 30, d = 40, e = 50, f = 60;
  struct Case {
    uint16_t code;
    uint32_t w, h;
    std::vector<int> rows;  // red values, row by row
  };
  // Codes 5 to 8 swap width and height. Code 6 turns clockwise: the stored rows a b c and d e f
  // become d a, e b and f c, each new row being an old column read from the bottom. Codes 0 and 9
  // lie outside the defined range and leave the picture as stored.
  const std::vector<Case> cases = {
      {0, 3, 2, {a, b, c, d, e, f}}, {1, 3, 2, {a, b, c, d, e, f}}, {2, 3, 2, {c, b, a, f, e, d}},
      {3, 3, 2, {f, e, d, c, b, a}}, {4, 3, 2, {d, e, f, a, b, c}}, {5, 2, 3, {a, d, b, e, c, f}},
      {6, 2, 3, {d, a, e, b, f, c}}, {7, 2, 3, {f, c, e, b, d, a}}, {8, 2, 3, {c, f, b, e, a, d}},
      {9, 3, 2, {a, b, c, d, e, f}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.code);
    // The same codes go through three containers, as each carries its orientation in its own way;
    // TIFF takes the bare code, the other two an Exif block.
    for (const auto& [kind, file] :
         std::vector<std::pair<const char*, std::string>>{{"png", fixtures::png(src, orientationBlock(cs.code))},
                                                          {"webp", fixtures::webp(src, orientationBlock(cs.code))},
                                                          {"tiff", fixtures::tiff(src, cs.code)}}) {
      if (std::string(kind) == "tiff" && (cs.code == 0 || cs.code == 9)) continue;  // not storable
      SCOPED_TRACE(kind);
      Decoded dec = Decode(file, std::string("photo.") + kind);
      // Wrong dimensions end the test here, before the loops below read pixels by the expected
      // size.
      ASSERT_EQ(dec.Image.Width, cs.w);
      ASSERT_EQ(dec.Image.Height, cs.h);
      EXPECT_EQ(dec.Metadata.Width, cs.w);
      EXPECT_EQ(dec.Metadata.Height, cs.h);
      // The metadata keeps the code found in the file, even after the turn and even for 0 and 9.
      EXPECT_EQ(dec.Metadata.Orientation, cs.code);
      std::vector<int> got;
      for (uint32_t y = 0; y < cs.h; y++) {
        for (uint32_t x = 0; x < cs.w; x++) got.push_back(dec.Image.at(x, y)[0]);
      }
      EXPECT_EQ(got, cs.rows);
    }
  }
}

TEST(Decode, JPEGOrientationSixTurnsUpright) {
  const std::string file =
      fixtures::jpeg(fixtures::quadrants(4000, 3000), {.Quality = 80, .Exif = orientationBlock(6)});
  Decoded d = Decode(file, "IMG_0001.JPG");
  ASSERT_EQ(d.Image.Width, 3000u);
  ASSERT_EQ(d.Image.Height, 4000u);
  EXPECT_EQ(d.Metadata.Width, 3000);
  EXPECT_EQ(d.Metadata.Height, 4000);
  EXPECT_EQ(d.Metadata.Orientation, 6);
  // Turned clockwise: the stored bottom-left (blue) is now top-left, the top-left (red) top-right.
  auto near = [](std::array<int, 4> got, std::array<int, 4> want) {
    // JPEG changes values slightly, so each channel may be off by up to 8.
    for (int i = 0; i < 4; i++) {
      if (std::abs(got[i] - want[i]) > 8) return false;
    }
    return true;
  };
  // The points lie 20 pixels in from the corners, 2999 - 20 = 2979 across and 3999 - 20 = 3979
  // down, so they sit well inside their colour fields.
  EXPECT_TRUE(near(rgba(d.Image, 20, 20), {0, 0, 255, 255}));
  EXPECT_TRUE(near(rgba(d.Image, 2979, 20), {255, 0, 0, 255}));
  EXPECT_TRUE(near(rgba(d.Image, 20, 3979), {255, 255, 255, 255}));
  EXPECT_TRUE(near(rgba(d.Image, 2979, 3979), {0, 255, 0, 255}));
}

// libtiff writes the directory after the pixels, so past the first 64 KiB of any photo larger
// than a thumbnail.
TEST(Decode, TIFFWithItsDirectoryAfterThePixelsTurnsUpright) {
  // 160 x 112 pixels of four bytes make 71,680 bytes, more than 64 KiB (65,536), which pushes the
  // directory beyond that mark.
  const Image stored = fixtures::quadrants(160, 112);
  // Both byte orders are tried, because the directory's offset and entries have to be read in the
  // order the file declares.
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::string file = fixtures::tiff(stored, 6, "Acme", big);
    // Guards the premise: in a smaller file the directory would lie within the first 64 KiB and
    // the test would prove nothing.
    ASSERT_GT(file.size(), 70000u);
    Decoded d = Decode(file, "scan.tif");
    ASSERT_EQ(d.Image.Width, 112u);
    ASSERT_EQ(d.Image.Height, 160u);
    EXPECT_EQ(d.Metadata.Width, 112);
    EXPECT_EQ(d.Metadata.Height, 160);
    EXPECT_EQ(d.Metadata.Orientation, 6);
    // The make is read from the same late directory, so it shows that other entries are found
    // there too, not just the orientation.
    EXPECT_EQ(d.Metadata.Make, "Acme");
    // Turned clockwise: the stored bottom-left (blue) is now top-left, the top-left (red) top-right.
    EXPECT_EQ(rgba(d.Image, 0, 0), (std::array<int, 4>{0, 0, 255, 255}));
    // The corners can be tested exactly because this TIFF is lossless.
    EXPECT_EQ(rgba(d.Image, 111, 0), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(rgba(d.Image, 0, 159), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(rgba(d.Image, 111, 159), (std::array<int, 4>{0, 255, 0, 255}));
  }
}

// libheif turns the image itself; a HEIF named .jpg must not be turned a second time.
TEST(Decode, HEIFIsNeverTurnedTwice) {
  if (!fixtures::heifEncoderAvailable()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  // The Exif block says 6, yet the picture is expected at its stored 64 x 32. A turn based on that
  // tag would make it 32 x 64.
  const std::string file = fixtures::heif(fixtures::quadrants(64, 32), orientationBlock(6));
  // One name selects HEIF by extension and the other two leave it to the content, so both ways to
  // the decoder are covered.
  for (const char* name : {"a.heic", "a.jpg", "noext"}) {
    SCOPED_TRACE(name);
    Decoded d = Decode(file, name);
    EXPECT_EQ(d.Image.Width, 64u);
    EXPECT_EQ(d.Image.Height, 32u);
    EXPECT_EQ(d.Metadata.Width, 64);
    // The code is still reported, although no turn was made because of it.
    EXPECT_EQ(d.Metadata.Orientation, 6);
    EXPECT_LE(maxDifference(d.Image, fixtures::quadrants(64, 32)), 40);
  }
}

// Each damaged file fails with its decoder's own message, so a truncated photo reads
// differently from a file that is no image at all.
TEST(Decode, DamagedFilesOfEveryFormat) {
  const Image photo = fixtures::gradient(48, 32);
  struct Case {
    const char* name;
    std::string file;
    std::string fileName;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  // Keeps the first half of the file, so the start stays intact and the data runs out.
  auto cut = [](std::string& f) { f.resize(f.size() / 2); };
  // PNG byte 24 is the bit depth and byte 30 lies in the header's checksum. Changing the depth
  // breaks the checksum as well, yet the depth is what gets reported. GIF byte 10 holds the flag
  // for a global palette; once it is cleared, the palette bytes are read as records. BMP byte 28
  // is the bit depth. The zeroed JPEG keeps only its first two bytes, too little to be recognised.
  std::vector<Case> cases = {
      {"jpeg truncated", fixtures::jpeg(photo), "a.jpg", cut, "invalid JPEG image: Premature end of JPEG file"},
      {"jpeg header zeroed", fixtures::jpeg(photo), "a.jpg",
       [](std::string& f) { std::fill(f.begin() + 2, f.begin() + 40, '\0'); }, "not an image in a supported format"},
      {"png truncated", fixtures::png(photo), "a.png", cut, "invalid PNG image: end of stream"},
      {"png header checksum wrong", fixtures::png(photo), "a.png", [](std::string& f) { f[30] ^= 1; },
       "invalid PNG image: invalid chunk checksum"},
      {"png bit depth 9", fixtures::png(photo), "a.png", [](std::string& f) { f[24] = 9; },
       "invalid PNG image: invalid bit depth"},
      {"gif truncated", fixtures::gif({iconWithHole()}), "a.gif", cut,
       "invalid GIF image: No screen descriptor detected"},
      {"gif without a palette", fixtures::gif({iconWithHole()}), "a.gif", [](std::string& f) { f[10] = 0; },
       "invalid GIF image: Wrong record type detected"},
      {"bmp truncated", fixtures::bmp(photo, fixtures::BMPKind::RGB24), "a.bmp", cut,
       "invalid BMP image: file is truncated"},
      {"bmp odd bit depth", fixtures::bmp(photo, fixtures::BMPKind::RGB24), "a.bmp", [](std::string& f) { f[28] = 7; },
       "invalid BMP image: unsupported BMP variant"},
      {"tiff truncated", fixtures::tiff(photo), "a.tif", cut, "invalid TIFF image: Can not read TIFF directory count"},
      {"tiff directory offset past the end", fixtures::tiff(photo), "a.tif",
       [](std::string& f) {
         // Bytes 4 to 7 hold the offset of the first directory. In little-endian order they now
         // read 0x7fffffff, far past the end.
         f[4] = f[5] = f[6] = '\xff';
         f[7] = '\x7f';
       },
       "invalid TIFF image: Can not read TIFF directory count"},
      {"webp truncated", fixtures::webp(photo), "a.webp", cut, "invalid WebP image: not enough data (truncated file)"},
      {"webp bitstream signature wrong", fixtures::webp(photo), "a.webp", [](std::string& f) { f[20] = 0; },
       "invalid WebP image: bitstream error"},
  };
  // The HEIF cases depend on a local encoder, like those of the round trip.
  if (fixtures::heifEncoderAvailable()) {
    cases.push_back({"heif truncated", fixtures::heif(photo), "a.heic", cut,
                     "invalid HEIF image: no readable image in the container"});
    cases.push_back({"heif boxes zeroed", fixtures::heif(photo), "a.heic",
                     [](std::string& f) { std::fill(f.begin() + 24, f.begin() + 120, '\0'); },
                     "invalid HEIF image: no readable image in the container"});
  }
  // Taken by non-const reference, because the damage is done to the case's own bytes.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(decodeError(c.file, c.fileName), "");  // whole, it decodes
    c.damage(c.file);
    EXPECT_EQ(decodeError(c.file, c.fileName), c.message);
  }
  // Text under a photo's name is no image at all.
  EXPECT_EQ(decodeError("this is text, not a picture", "a.jpg"), "not an image in a supported format");
}

TEST(DecodeForPreview, SmallerJPEGScaleFullSizeInMetadata) {
  const std::string file =
      fixtures::jpeg(fixtures::quadrants(4000, 3000), {.Quality = 80, .Exif = orientationBlock(6)});
  Decoded d = DecodeForPreview(file, "a.jpg", 288);
  // At least twice the asked side has to remain, 2 x 288 = 576. An eighth of 4000 would be 500 and
  // too little. For a side of 3000, twice the side is 6000, more than the photo has, so the call
  // further down gets the full height.
  EXPECT_GE(std::max(d.Image.Width, d.Image.Height), 576u);
  EXPECT_LT(d.Image.Height, 4000u);
  EXPECT_GT(d.Image.Height, d.Image.Width);  // still turned upright
  // The metadata gives the upright full size, not the size of the reduced picture, so callers can
  // still show the photo's true dimensions.
  EXPECT_EQ(d.Metadata.Width, 3000);
  EXPECT_EQ(d.Metadata.Height, 4000);
  EXPECT_EQ(Decode(file, "a.jpg").Image.Height, 4000u);  // the full decode stays full size

  // A side the image cannot be reduced for gives the full image; other formats are not reduced.
  EXPECT_EQ(DecodeForPreview(file, "a.jpg", 3000).Image.Height, 4000u);
  EXPECT_EQ(DecodeForPreview(fixtures::png(fixtures::gradient(900, 10)), "a.png", 100).Image.Width, 900u);
}

TEST(Decode, RealPhotos) {
  // The shared folder sits beside the checkout (or beside the folder of worktrees).
  std::string dir = ONDALUX_SHARED_DIR "/photos";
  // If this folder is absent too, the directory iterator throws and the test fails instead of
  // passing without photos.
  if (!std::filesystem::is_directory(dir)) dir = ONDALUX_SOURCE_DIR "/../../shared/photos";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Resolves symbolic links, so the extension is judged on the real file's name.
    const std::string path = std::filesystem::canonical(entry.path()).string();
    // Other files may lie in the folder; they are passed over and not counted.
    if (!Supported(path)) continue;
    SCOPED_TRACE(path);
    seen++;
    ReadResult r = Read(common::Context(), path);
    Decoded d = Decode(r.Bytes, path);
    EXPECT_GT(d.Image.Width, 16u);
    EXPECT_GT(d.Image.Height, 16u);
    EXPECT_EQ(d.Metadata.Width, d.Image.Width);
    EXPECT_EQ(d.Metadata.Height, d.Image.Height);
    // Not a flat picture: some spread of brightness.
    int lo = 255, hi = 0;
    // Samples the red channel of every 97th pixel, which is enough to find a spread without
    // visiting them all.
    for (size_t i = 0; i < d.Image.Pixels.size(); i += 4 * 97)
      lo = std::min<int>(lo, d.Image.Pixels[i]), hi = std::max<int>(hi, d.Image.Pixels[i]);
    EXPECT_GT(hi - lo, 64);
    // Decodes the thumbnail again: its longest edge has to be 288, or the photo's own when that is
    // shorter, since previews are not enlarged.
    const std::string thumb = Preview(d.Image, kThumbnailSide);
    Decoded t = Decode(thumb, "thumb.jpg");
    EXPECT_EQ(std::max(t.Image.Width, t.Image.Height),
              std::min<uint32_t>(288, std::max(d.Image.Width, d.Image.Height)));
  }
  // Keeps an almost empty folder from passing unnoticed.
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace ondalux::media

namespace ondalux::media {
namespace {

// No decoder keeps shared state: many decodes at once give what one at a time gives.
TEST(Decode, ConcurrentDecodesAgree) {
  const Image icon = iconWithHole();
  // Pairs of file bytes and name. The threads share them and only read them.
  std::vector<std::pair<std::string, std::string>> files = {
      {fixtures::jpeg(fixtures::gradient(64, 48)), "a.jpg"},
      {fixtures::png(icon), "a.png"},
      {fixtures::gif({icon}), "a.gif"},
      {fixtures::bmp(icon, fixtures::BMPKind::RGB24), "a.bmp"},
      {fixtures::tiff(icon), "a.tif"},
      {fixtures::webp(icon), "a.webp"},
  };
  if (fixtures::heifEncoderAvailable()) files.push_back({fixtures::heif(fixtures::gradient(64, 48)), "a.heic"});
  // Results from decoding one file at a time serve as the reference, so lossy formats can be
  // compared exactly as well.
  std::vector<Image> serial;
  for (const auto& [bytes, name] : files) serial.push_back(Decode(bytes, name).Image);
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start: no two threads write the same element and
  // the vector never reallocates, so no lock is needed.
  std::vector<int> worst(8, 0);
  for (int t = 0; t < 8; t++) {
    // The thread number is captured by value because the loop changes it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // An exception leaving a thread function would end the whole process. It is turned into 1000
      // instead, a value no channel difference can reach.
      try {
        // Repeated rounds give decodes of different formats more chances to overlap.
        for (int round = 0; round < 5; round++) {
          for (size_t i = 0; i < files.size(); i++) {
            const Image got = Decode(files[i].first, files[i].second).Image;
            worst[t] = std::max(worst[t], maxDifference(got, serial[i]));
            (void)Preview(got, 16);
          }
        }
      } catch (...) {
        worst[t] = 1000;  // a failure on another thread
      }
    });
  }
  // The results may be read only after all threads have finished.
  for (auto& th : threads) th.join();
  for (int w : worst) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace ondalux::media
