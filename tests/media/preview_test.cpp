// JPEG renditions: target sizes, no enlargement, the fill under transparency.

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixtures.h"
#include "image_compare.h"
#include "media/media.h"
#include "media/resample.h"

namespace ondalux::media {
namespace {

TEST(Preview, TargetSizes) {
  struct Case {
    uint32_t w, h, side, wantW, wantH;
  };
  const std::vector<Case> cases = {
      {100, 50, 288, 100, 50},    // smaller than the side: kept
      {288, 100, 288, 288, 100},  // exactly the side: kept
      {4000, 1, 288, 288, 1},         {50, 4000, 288, 3, 288},
      {3000, 2, 288, 288, 1},  // a side that rounds to 0 becomes 1
      {6000, 4000, 1600, 1600, 1066}, {640, 640, 640, 640, 640},
      {200001, 3, 288, 288, 1},  // an extreme strip: blocks averaged before the kernel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " side " + std::to_string(c.side));
    const std::string jpeg = Preview(fixtures::gradient(c.w, c.h), c.side);
    Decoded d = Decode(jpeg, "preview.jpg");
    EXPECT_EQ(d.Image.Width, c.wantW);
    EXPECT_EQ(d.Image.Height, c.wantH);
  }
}

TEST(Preview, TransparencyShowsTheFill) {
  const std::vector<std::tuple<const char*, Image, uint32_t>> cases = {
      {"same size", fixtures::solid(40, 30, 250, 250, 250, 0), 288},
      {"scaled", fixtures::solid(400, 300, 250, 250, 250, 0), 100},
  };
  for (const auto& [name, img, side] : cases) {
    SCOPED_TRACE(name);
    // Through a real PNG file, as a user's transparent image would arrive.
    Decoded png = Decode(fixtures::png(img), "clear.png");
    Decoded out = Decode(Preview(png.Image, side), "p.jpg");
    EXPECT_LE(fixtures::maxDifference(out.Image, fixtures::solid(out.Image.Width, out.Image.Height, 34, 35, 40)), 2);
  }
  // Half covered: white at alpha 128 lies halfway between the fill and white.
  Decoded half = Decode(Preview(fixtures::solid(20, 20, 255, 255, 255, 128), 288), "p.jpg");
  EXPECT_NEAR(fixtures::rgba(half.Image, 10, 10)[0], 34 + (255 - 34) * 128 / 255, 3);
}

TEST(Preview, KeepsThePicture) {
  const Image q = fixtures::quadrants(800, 600);
  Decoded d = Decode(Preview(q, 288), "p.jpg");
  ASSERT_EQ(d.Image.Width, 288u);
  ASSERT_EQ(d.Image.Height, 216u);
  EXPECT_LE(fixtures::meanDifference(d.Image, Resize(q, 288, 216, Kernel::CatmullRom)), 3.0);
  EXPECT_NEAR(fixtures::rgba(d.Image, 10, 10)[0], 255, 6);   // red corner
  EXPECT_NEAR(fixtures::rgba(d.Image, 277, 10)[1], 255, 6);  // green corner
}

TEST(Preview, Refusals) {
  EXPECT_THROW(Preview(Image(), 288), common::Error);
  EXPECT_THROW(Preview(fixtures::gradient(4, 4), 0), common::Error);
}

}  // namespace
}  // namespace ondalux::media
