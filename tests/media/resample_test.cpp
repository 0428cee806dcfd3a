// The shared resampler: exactness where it must be exact, alpha handling, clamping, widening.

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixtures.h"
#include "image_compare.h"
#include "media/resample.h"
#include "media/resample_rows.h"

namespace ondalux::media {
namespace {

using fixtures::maxDifference;
using fixtures::rgba;

// Checks the resampler by results that can be worked out beforehand: unchanged sizes, flat
// colours, averages, ramps and hard edges. Small painted images go through Resize or ResizeRegion,
// which return 8-bit pixels; resizeFiltered is the reference for the same-size shortcut, and
// resampleRows hands over float rows for comparing vector widths. Loops over this list repeat a
// check for both kernels, with the name labelling a failure.
const std::vector<std::pair<const char*, Kernel>> kKernels = {{"catmull-rom", Kernel::CatmullRom},
                                                              {"lanczos-3", Kernel::Lanczos3}};

TEST(Resample, SameSizeIsExact) {
  const Image img = fixtures::gradient(37, 23);
  for (const auto& [name, k] : kKernels) EXPECT_EQ(maxDifference(Resize(img, 37, 23, k), img), 0) << name;
}

// An unchanged size takes a shortcut past the filter; it must give the filter's bytes exactly,
// for every alpha (transparent, partial, opaque), both kernels, both alpha forms and regions.
TEST(Resample, SameSizeShortcutMatchesTheFilter) {
  Image img(61, 37);
  uint32_t seed = 12345;
  for (auto& b : img.Pixels) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 23);
  }
  // Later rules win: pixel 35 is divisible by 5 and 7 and ends opaque, pixel 385 also by 11 and
  // ends at alpha 1. Pixels that match no rule keep their random alpha.
  for (uint32_t i = 0; i < img.Width * img.Height; i++) {
    uint8_t& a = img.Pixels[4 * i + 3];
    if (i % 5 == 0) a = 0;
    if (i % 7 == 0) a = 255;
    if (i % 11 == 0) a = 1;
  }
  const std::vector<std::pair<const char*, Rect>> regions = {{"whole", Rect{0, 0, 61, 37}},
                                                             {"inner", Rect{5, 3, 40, 29}},
                                                             {"column", Rect{60, 0, 1, 37}},
                                                             {"pixel", Rect{7, 9, 1, 1}}};
  for (const auto& [kname, k] : kKernels) {
    for (Alpha alpha : {Alpha::Straight, Alpha::Premultiplied}) {
      for (const auto& [rname, r] : regions) {
        SCOPED_TRACE(std::string(kname) + " " + rname + (alpha == Alpha::Straight ? " straight" : " premultiplied"));
        // The target equals the region's size, which is what lets the shortcut apply;
        // resizeFiltered does the same job through the filter.
        const Image quick = ResizeRegion(img, r, r.W, r.H, k, alpha);
        const Image filtered = resizeFiltered(img, r, r.W, r.H, k, alpha);
        ASSERT_EQ(quick.Width, r.W);
        ASSERT_EQ(quick.Height, r.H);
        EXPECT_TRUE(quick.Pixels == filtered.Pixels);
      }
    }
  }
}

// Normalised weights: a flat colour stays exactly that colour at any size.
TEST(Resample, FlatColourStaysFlat) {
  const Image flat = fixtures::solid(301, 199, 200, 17, 90);
  // 900 x 20 enlarges one axis while shrinking the other, and 301 x 400 leaves the width alone.
  // The weights behind an output pixel must add up to 1, negative ones included, or 200 would
  // drift.
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{43, 28}, {224, 224}, {1, 1}, {900, 20}, {301, 400}};
  for (const auto& [name, k] : kKernels) {
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h));
      const Image out = Resize(flat, w, h, k);
      ASSERT_EQ(out.Width, w);
      ASSERT_EQ(out.Height, h);
      EXPECT_EQ(maxDifference(out, fixtures::solid(w, h, 200, 17, 90)), 0);
    }
  }
}

// Shrinking widens the kernel: a one-pixel checkerboard averages to grey instead of aliasing.
TEST(Resample, ShrinkingAveragesFineDetail) {
  Image board(256, 256);
  for (uint32_t y = 0; y < 256; y++) {
    for (uint32_t x = 0; x < 256; x++) {
      uint8_t* p = board.at(x, y);
      p[0] = p[1] = p[2] = (x + y) % 2 ? 255 : 0;
      p[3] = 255;
    }
  }
  for (const auto& [name, k] : kKernels) {
    // An output pixel spans 256 / 37, about 6.9, source pixels per axis, so nearly equal shares of
    // 0 and 255 meet around 127.5. A kernel left at its unscaled width would see only a few of
    // them.
    const Image out = Resize(board, 37, 37, k);
    EXPECT_LE(maxDifference(out, fixtures::solid(37, 37, 128, 128, 128)), 3) << name;
  }
}

// Colour hidden under zero alpha must not bleed into visible neighbours.
TEST(Resample, TransparentColourDoesNotBleed) {
  Image img(64, 64);
  for (uint32_t y = 0; y < 64; y++) {
    for (uint32_t x = 0; x < 64; x++) {
      uint8_t* p = img.at(x, y);
      if (x < 32) {
        p[0] = 255, p[3] = 255;  // opaque red
      } else {
        p[1] = 255, p[3] = 0;  // invisible green
      }
    }
  }
  for (const auto& [name, k] : kKernels) {
    SCOPED_TRACE(name);
    const Image straight = Resize(img, 10, 10, k);
    const Image pre = Resize(img, 10, 10, k, Alpha::Premultiplied);
    for (uint32_t y = 0; y < 10; y++) {
      for (uint32_t x = 0; x < 10; x++) {
        const auto s = rgba(straight, x, y), p = rgba(pre, x, y);
        EXPECT_EQ(s[1], 0);
        EXPECT_EQ(p[1], 0);
        if (s[3] > 0) {
          EXPECT_EQ(s[0], 255) << x;  // visible pixels are pure red
        }
        EXPECT_LE(p[0], p[3]);  // premultiplied colour never exceeds alpha
        // Visible red is 255, so premultiplied red equals alpha itself; the 1 allows for separate
        // rounding.
        EXPECT_NEAR(p[0], s[3], 1);
      }
    }
    // Output pixel 0 is centred at 3.2, and the wider Lanczos kernel reaches 3 x 6.4 = 19.2
    // further, to 22.4, short of the border at 32. Pixel 9 mirrors this on the clear side.
    EXPECT_EQ(rgba(straight, 0, 5)[3], 255);
    EXPECT_EQ(rgba(straight, 9, 5)[3], 0);
  }
}

// Lanczos rings at a hard edge; the overshoot is clamped, never wrapped around.
TEST(Resample, OvershootIsClamped) {
  Image edge(40, 1);
  for (uint32_t x = 0; x < 40; x++) {
    uint8_t* p = edge.at(x, 0);
    p[0] = p[1] = p[2] = x < 20 ? 0 : 255;
    p[3] = 255;
  }
  for (const auto& [name, k] : kKernels) {
    const Image out = Resize(edge, 97, 1, k);
    // The edge lands at 20 x 97 / 40 = 48.5, and pixels 44 to 53 are left out as the transition.
    // Elsewhere an undershoot of -5 stored without clamping would wrap to 251 and an overshoot of
    // 260 to 4, breaking one of the limits.
    for (uint32_t x = 0; x < 97; x++) {
      const int v = rgba(out, x, 0)[0];
      if (x < 44) {
        EXPECT_LE(v, 20) << name << " " << x;
      }
      if (x > 53) {
        EXPECT_GE(v, 235) << name << " " << x;
      }
    }
  }
}

TEST(Resample, RegionAndSqueeze) {
  const Image q = fixtures::quadrants(400, 100);
  // The region ends exactly where red meets green and blue, so zero difference shows that no
  // sample was taken from beyond it, even for output pixels at its border.
  const Image topLeft = ResizeRegion(q, Rect{0, 0, 200, 50}, 20, 20, Kernel::Lanczos3);
  EXPECT_EQ(maxDifference(topLeft, fixtures::solid(20, 20, 255, 0, 0)), 0);
  const Image square = Resize(q, 224, 224, Kernel::Lanczos3);
  EXPECT_EQ(square.Width, 224u);
  EXPECT_EQ(square.Height, 224u);
  EXPECT_EQ(rgba(square, 223, 223), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(Resample, InvalidSizes) {
  const Image img = fixtures::gradient(10, 10);
  // Wrapped in lambdas so that the calls run inside the try below. The two overhanging regions
  // pass the edge by one: 5 + 6 and 9 + 2 give 11 on a side of 10.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"zero width", [&] { Resize(img, 0, 5, Kernel::CatmullRom); }},
      {"zero height", [&] { Resize(img, 5, 0, Kernel::Lanczos3); }},
      {"empty source", [&] { Resize(Image(), 5, 5, Kernel::Lanczos3); }},
      {"region beyond the right edge",
       [&] {
         ResizeRegion(img, Rect{5, 0, 6, 10}, 5, 5, Kernel::Lanczos3);
       }},
      {"region beyond the bottom",
       [&] {
         ResizeRegion(img, Rect{0, 9, 10, 2}, 5, 5, Kernel::Lanczos3);
       }},
      {"empty region",
       [&] {
         ResizeRegion(img, Rect{0, 0, 0, 10}, 5, 5, Kernel::Lanczos3);
       }},
  };
  for (const auto& [name, call] : cases) {
    try {
      call();
      ADD_FAILURE() << name;
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "invalid image size") << name;
    }
  }
}

TEST(Resample, PremultiplyHelper) {
  Image img = fixtures::solid(2, 1, 255, 100, 0, 128);
  img.at(1, 0)[3] = 255;
  const Image p = Premultiply(img);
  // Colour times alpha over 255: 100 x 128 / 255 is about 50.2, stored as 50. Full alpha leaves
  // the second pixel as it was.
  EXPECT_EQ(rgba(p, 0, 0), (std::array<int, 4>{128, 50, 0, 128}));
  EXPECT_EQ(rgba(p, 1, 0), (std::array<int, 4>{255, 100, 0, 255}));
}

}  // namespace
}  // namespace ondalux::media

namespace ondalux::media {
namespace {

// Large reductions average blocks first; the last, partial block must weigh its own columns only.
TEST(Resample, LargeReductionsKeepALinearRamp) {
  const uint32_t w = 1003;
  Image ramp(w, 2);
  for (uint32_t y = 0; y < 2; y++) {
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = ramp.at(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[3] = 255;
    }
  }
  for (const auto& [name, k] : kKernels) {
    const Image out = Resize(ramp, 10, 1, k);
    for (uint32_t i = 0; i < 10; i++) {
      // Source position under the middle of output pixel i; the halves are there because pixel
      // centres sit at half steps. For i = 0 it is 49.65, where the ramp is about 12.6.
      const double centre = (i + 0.5) * w / 10.0 - 0.5;
      EXPECT_NEAR(rgba(out, i, 0)[0], centre * 255 / (w - 1), 3) << name << " " << i;
    }
  }
}

}  // namespace
}  // namespace ondalux::media

namespace ondalux::media {
namespace {

// Every filtered value, as the bytes of its floats, row after row.
std::string filteredValues(const Image& src, Rect region, uint32_t w, uint32_t h, Kernel kernel, Vectors vectors) {
  // One slot per row, filled by row number, so the result does not depend on the order in which
  // rows are delivered.
  std::vector<std::string> rows(h);
  resampleRows(
      src, region, w, h, kernel,
      [&](uint32_t y, const float* row) {
        // Raw bytes make the comparison stricter than float equality, which treats 0.0 and -0.0 as
        // the same.
        rows[y].assign(reinterpret_cast<const char*>(row), static_cast<size_t>(w) * 4 * sizeof(float));
      },
      nullptr, vectors);
  std::string all;
  for (const auto& r : rows) all += r;
  return all;
}

TEST(Resample, WideVectorsGiveTheSameValues) {
  // Detail, partly transparent pixels, and sizes whose tap counts change along a row (edges,
  // fractional scales, enlargement, a box-averaged strip).
  Image src = fixtures::quadrants(1203, 707);
  // Changes the alpha of every fifth pixel to the low byte of i * 7: 21 at i = 3, 161 at 23, 45 at
  // 43.
  for (size_t i = 3; i < src.Pixels.size(); i += 4 * 5) src.Pixels[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    Rect region;
    uint32_t w, h;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1203, 707}, 224, 224}, {{0, 0, 1203, 707}, 640, 376}, {{0, 0, 1203, 707}, 1201, 705},
      {{5, 9, 61, 37}, 1000, 11},    {{0, 0, 1203, 707}, 7, 3},     {{100, 3, 1103, 1}, 13, 1},
  };
  for (const auto& [kname, kernel] : kKernels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kname) + " to " + std::to_string(c.w) + "x" + std::to_string(c.h));
      const std::string narrow = filteredValues(src, c.region, c.w, c.h, kernel, Vectors::Narrow);
      EXPECT_TRUE(filteredValues(src, c.region, c.w, c.h, kernel, Vectors::Widest) == narrow);
    }
  }
}

}  // namespace
}  // namespace ondalux::media
