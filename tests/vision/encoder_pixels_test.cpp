// The image network's input tensor: Lanczos-3 squeeze, premultiplied alpha, channel-major values.

#include <gtest/gtest.h>

#include <cmath>

#include "common/error.h"
#include "media/resample.h"
#include "vision/pack.h"
#include "vision/pixels.h"

namespace ondalux::vision {
namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

media::Image filled(uint32_t w, uint32_t h, Rgba c) {
  media::Image image(w, h);
  for (size_t i = 0; i < image.Pixels.size(); i += 4) {
    image.Pixels[i] = c.r;
    image.Pixels[i + 1] = c.g;
    image.Pixels[i + 2] = c.b;
    image.Pixels[i + 3] = c.a;
  }
  return image;
}

float value(const Normalization& n, int channel, int byte) {
  float scaled = static_cast<float>(byte) * n.Scale;
  return scaled + n.Offset[channel];
}

// The byte a normalised value came from.
double byteOf(const Normalization& n, int channel, float v) { return (v - n.Offset[channel]) / n.Scale; }

TEST(PixelsTest, NormalisationOfEachModel) {
  const Normalization clip = NormalizationFor(*FindDescriptor("clip"));
  EXPECT_EQ(clip.Scale, 0.0146016795f);
  EXPECT_EQ(clip.Offset[0], -1.7922626f);
  EXPECT_EQ(clip.Offset[1], -1.7520971f);
  EXPECT_EQ(clip.Offset[2], -1.4802197f);
  const Normalization siglip = NormalizationFor(*FindDescriptor("siglip2"));
  EXPECT_EQ(siglip.Scale, 0.007843138f);
  for (float o : siglip.Offset) EXPECT_EQ(o, -1.0f);
  // CLIP's single scale is the reciprocal of 255 times the mean of the per-channel deviations.
  EXPECT_NEAR(clip.Scale, 1.0 / (255.0 * 0.26856974), 1e-8);
  // SigLIP 2 maps the byte range onto -1..1.
  EXPECT_NEAR(value(siglip, 0, 255), 1.0f, 1e-6);
}

TEST(PixelsTest, OpaqueAndTransparentColoursBecomeExactChannelMajorValues) {
  struct Case {
    const char* name;
    const char* model;
    uint32_t w, h;
    Rgba colour;
    Rgba expected;  // the byte each channel must carry
  };
  const Case cases[] = {
      {"opaque, clip", "clip", 50, 30, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {"opaque, siglip2", "siglip2", 7, 900, {0, 128, 255, 255}, {0, 128, 255, 255}},
      {"opaque, enlarged from one pixel", "clip", 1, 1, {17, 34, 51, 255}, {17, 34, 51, 255}},
      {"transparent colour turns black", "clip", 40, 40, {255, 200, 100, 0}, {0, 0, 0, 0}},
      {"half transparent is premultiplied", "siglip2", 33, 65, {200, 100, 50, 128}, {100, 50, 25, 128}},
  };
  for (const auto& c : cases) {
    const Descriptor& model = *FindDescriptor(c.model);
    const Normalization n = NormalizationFor(model);
    const size_t plane = static_cast<size_t>(model.Pixels) * model.Pixels;
    std::vector<float> out = Pixels(filled(c.w, c.h, c.colour), model);
    ASSERT_EQ(out.size(), 3 * plane) << c.name;
    const int bytes[3] = {c.expected.r, c.expected.g, c.expected.b};
    for (int ch = 0; ch < 3; ++ch) {
      const float want = value(n, ch, bytes[ch]);
      size_t wrong = 0;
      for (size_t i = 0; i < plane; ++i) {
        // Premultiplying may round either way by one step.
        const bool exact = c.expected.a == 255 || c.expected.a == 0;
        if (exact ? out[ch * plane + i] != want : std::abs(byteOf(n, ch, out[ch * plane + i]) - bytes[ch]) > 1.01)
          ++wrong;
      }
      EXPECT_EQ(wrong, 0u) << c.name << ", channel " << ch;
    }
  }
}

TEST(PixelsTest, AWideImageIsSqueezedNotCropped) {
  // Four bands of 1000 columns: red, green, blue, white. Squeezed to 224 columns each band keeps
  // a quarter of the width; a centre crop would lose the outer two.
  const Rgba bands[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
  media::Image wide(4000, 1000);
  for (uint32_t y = 0; y < 1000; ++y) {
    for (uint32_t x = 0; x < 4000; ++x) {
      const Rgba& c = bands[x / 1000];
      uint8_t* p = wide.at(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  const Descriptor& model = *FindDescriptor("clip");
  const Normalization n = NormalizationFor(model);
  const size_t side = static_cast<size_t>(model.Pixels);
  std::vector<float> out = Pixels(wide, model);
  ASSERT_EQ(out.size(), 3 * side * side);
  for (int band = 0; band < 4; ++band) {
    const size_t x = side / 8 + band * side / 4;  // middle of the band
    const int want[3] = {bands[band].r, bands[band].g, bands[band].b};
    for (size_t y : {size_t{0}, side / 2, side - 1}) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(out[ch * side * side + y * side + x], value(n, ch, want[ch]))
            << "band " << band << " row " << y << " channel " << ch;
      }
    }
  }
  // The band edges lie at the quarter marks of the square: Lanczos ringing only near them.
  const size_t edge = side / 4;
  EXPECT_LT(byteOf(n, 0, out[edge + 3]), 8.0) << "red must have faded out just right of the first edge";
  EXPECT_GT(byteOf(n, 0, out[edge - 4]), 247.0) << "red must hold just left of the first edge";
}

// Pictures already at the network's size skip the resampler and others stream out of it; both
// must hold exactly the bytes of the Lanczos-3 resize with premultiplied alpha, normalised.
TEST(PixelsTest, ValuesAreThoseOfThePremultipliedResize) {
  const Descriptor& model = *FindDescriptor("clip");
  const auto side = static_cast<uint32_t>(model.Pixels);
  const Normalization n = NormalizationFor(model);
  for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{side, side}, {301, 157}, {side, 90}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    media::Image image(w, h);
    uint32_t seed = w * 7919u + h;
    for (size_t i = 0; i < image.Pixels.size(); i++) {
      seed = seed * 1103515245u + 12345u;
      image.Pixels[i] = static_cast<uint8_t>(seed >> 23);
      if (i % 4 == 3 && (i / 4) % 3 == 0) image.Pixels[i] = 255;
      if (i % 4 == 3 && (i / 4) % 13 == 0) image.Pixels[i] = 0;
    }
    const media::Image square = media::Resize(image, side, side, media::Kernel::Lanczos3, media::Alpha::Premultiplied);
    const std::vector<float> out = Pixels(image, model);
    const size_t plane = static_cast<size_t>(side) * side;
    ASSERT_EQ(out.size(), 3 * plane);
    size_t wrong = 0;
    for (size_t i = 0; i < plane; i++) {
      for (int c = 0; c < 3; c++)
        wrong += out[c * plane + i] != value(n, c, square.Pixels[4 * i + static_cast<size_t>(c)]);
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// Opaque pixels at the network's size go through the vector loops, which must give the table's
// values bit for bit wherever the caller's buffer starts; non-opaque ones among them are still
// premultiplied, and nothing is written outside the buffer.
TEST(PixelsTest, OpaquePicturesGiveTheSameValuesAtAnyBufferAlignment) {
  for (const char* id : {"clip", "siglip2"}) {
    SCOPED_TRACE(id);
    const Descriptor& model = *FindDescriptor(id);
    const auto side = static_cast<uint32_t>(model.Pixels);
    const Normalization n = NormalizationFor(model);
    media::Image image(side, side);
    uint32_t seed = side;
    for (size_t i = 0; i < image.Pixels.size(); i++) {
      seed = seed * 1103515245u + 12345u;
      image.Pixels[i] = static_cast<uint8_t>(seed >> 23);
      if (i % 4 == 3 && (i / 4) % 97 != 5) image.Pixels[i] = 255;
    }
    const media::Image square = media::Resize(image, side, side, media::Kernel::Lanczos3, media::Alpha::Premultiplied);
    const size_t plane = static_cast<size_t>(side) * side;
    for (size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(shift);
      std::vector<float> buffer(3 * plane + 16, -1000.0f);
      Pixels(image, model, std::span<float>(buffer.data() + shift, 3 * plane));
      size_t wrong = 0;
      for (size_t i = 0; i < plane; i++) {
        for (size_t c = 0; c < 3; c++) {
          wrong += buffer[shift + c * plane + i] != value(n, static_cast<int>(c), square.Pixels[4 * i + c]);
        }
      }
      EXPECT_EQ(wrong, 0u);
      size_t outside = 0;
      for (size_t i = 0; i < buffer.size(); i++)
        outside += (i < shift || i >= shift + 3 * plane) && buffer[i] != -1000.0f;
      EXPECT_EQ(outside, 0u);
    }
  }
}

TEST(PixelsTest, RefusesABufferOfAnotherSize) {
  const Descriptor& model = *FindDescriptor("clip");
  const size_t plane = static_cast<size_t>(model.Pixels) * model.Pixels;
  const media::Image image(8, 8);
  for (size_t size : {size_t{0}, 3 * plane - 1, 3 * plane + 1}) {
    std::vector<float> buffer(size);
    try {
      Pixels(image, model, buffer);
      ADD_FAILURE() << size << " floats were accepted";
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "invalid image size");
    }
  }
}

TEST(PixelsTest, RefusesEmptyImages) {
  const Descriptor& model = *FindDescriptor("clip");
  for (const media::Image& image : {media::Image(), media::Image(0, 5), media::Image(5, 0)}) {
    try {
      Pixels(image, model);
      ADD_FAILURE() << image.Width << "x" << image.Height << " was accepted";
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "invalid image size");
    }
  }
}

}  // namespace
}  // namespace ondalux::vision
