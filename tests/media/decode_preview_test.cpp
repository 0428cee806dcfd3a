// Decoding with the preview made alongside: the same pixels, metadata and preview bytes as
// Decode followed by Preview, and the same errors, whichever way a file goes.

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixtures.h"
#include "media/media.h"
#include "test_util.h"

namespace ondalux::media {
namespace {

using fixtures::ExifBuilder;

// 0x0112 is the Exif orientation tag, the only entry in this block.
std::string orientation(uint16_t code) { return ExifBuilder().shorts(ExifBuilder::Dir::Main, 0x0112, {code}).build(); }

TEST(DecodeWithPreview, SameAsDecodeThenPreview) {
  const Image photo = fixtures::quadrants(3000, 2000);
  fixtures::JPEGOptions turned;
  // Code 6 asks for a clockwise quarter turn, so the stored rows are not the rows of the upright
  // picture.
  turned.Exif = orientation(6);
  struct Case {
    const char* name;
    std::string bytes;
    std::string file;
    uint32_t side;
  };
  // The side is the preview's longest edge. The cases mix large and small JPEGs, a turned one, a
  // grey one, a very tall one and a PNG, as each may take a different way through the decoder.
  const std::vector<Case> cases = {
      {"large JPEG, rows followed by the resampler", fixtures::jpeg(photo), "a.jpg", 1600},
      {"large JPEG, thumbnail", fixtures::jpeg(fixtures::gradient(2400, 1800)), "a.jpg", 288},
      {"JPEG needing a turn", fixtures::jpeg(fixtures::gradient(1200, 800), turned), "a.jpg", 640},
      {"grey JPEG", fixtures::grayJPEG(900, 700, 90), "a.jpg", 288},
      {"JPEG smaller than the side", fixtures::jpeg(fixtures::gradient(300, 200)), "a.jpg", 1600},
      {"tall JPEG", fixtures::jpeg(fixtures::gradient(50, 4000)), "a.jpg", 288},
      {"PNG with transparency", fixtures::png(fixtures::solid(700, 500, 200, 10, 10, 100)), "a.png", 288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two separate calls supply the expected result, so no preview bytes are stored in the
    // test.
    const Decoded want = Decode(c.bytes, c.file);
    const std::string wantPreview = Preview(want.Image, c.side);
    const DecodedPreview got = DecodeWithPreview(c.bytes, c.file, c.side);
    EXPECT_EQ(got.Decoded.Image.Width, want.Image.Width);
    EXPECT_EQ(got.Decoded.Image.Height, want.Image.Height);
    // Compared inside EXPECT_TRUE because a failure would otherwise print up to 3000 x 2000 x 4 =
    // 24 million bytes.
    EXPECT_TRUE(got.Decoded.Image.Pixels == want.Image.Pixels);
    EXPECT_EQ(got.Decoded.Metadata.Width, want.Metadata.Width);
    EXPECT_EQ(got.Decoded.Metadata.Height, want.Metadata.Height);
    EXPECT_EQ(got.Decoded.Metadata.Orientation, want.Metadata.Orientation);
    EXPECT_TRUE(got.Preview == wantPreview) << "preview bytes differ";
  }
}

TEST(DecodeWithPreview, ErrorsAreThoseOfTheTwoCalls) {
  const std::string photo = fixtures::jpeg(fixtures::quadrants(3000, 2000));
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t side;
    std::string want;
  };
  // Side 0 comes with a good photo, so in the two-call form Decode succeeds and Preview is what
  // throws. 8001 x 6000 is 48,006,000 pixels, just over the limit.
  const std::vector<Case> cases = {
      // Cut inside the scan: the resampler is already waiting for rows that never come.
      {"truncated while rows are handed over", photo.substr(0, photo.size() * 2 / 3), 1600,
       "invalid JPEG image: Premature end of JPEG file"},
      {"not an image", "not an image at all", 1600, "not an image in a supported format"},
      {"side 0", photo, 0, "invalid preview size"},
      {"over the pixel limit", fixtures::jpegClaiming(8001, 6000), 1600, "image exceeds the 48 MP decode limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The combined call has to end with the error too; if the resampler kept waiting for the lost
    // rows, the test would hang here.
    EXPECT_EQ(testing::errorOf([&] { DecodeWithPreview(c.bytes, "a.jpg", c.side); }), c.want);
    // The same text is expected from the separate calls, so a changed message has to change in
    // both ways.
    EXPECT_EQ(testing::errorOf([&] {
                Decoded d = Decode(c.bytes, "a.jpg");
                Preview(d.Image, c.side);
              }),
              c.want);
  }
}

}  // namespace
}  // namespace ondalux::media
