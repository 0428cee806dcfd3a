#include "vision/pixels.h"

#include <array>
#include <cstddef>

#include "common/error.h"
#include "media/resample.h"
#include "media/resample_rows.h"

namespace ondalux::vision {

Normalization NormalizationFor(const Descriptor& model) {
  if (model.ID == "siglip2") return {0.007843138f, {-1.0f, -1.0f, -1.0f}};
  // One scale for every channel (1 / (255 * 0.26856974)); only the offsets differ.
  return {0.0146016795f, {-1.7922626f, -1.7520971f, -1.4802197f}};
}

std::vector<float> Pixels(const media::Image& image, const Descriptor& model) {
  if (model.Pixels <= 0) throw common::Error("invalid image size");
  if (image.empty() || image.pixels.size() < media::Image::byteSize(image.width, image.height)) {
    throw common::Error("invalid image size");
  }
  const auto side = static_cast<uint32_t>(model.Pixels);

  // A table per channel gives exactly byte * scale + offset without a multiply per value.
  const Normalization n = NormalizationFor(model);
  std::array<std::array<float, 256>, 3> table{};
  for (size_t c = 0; c < 3; ++c) {
    for (int b = 0; b < 256; ++b) {
      float scaled = static_cast<float>(b) * n.scale;
      table[c][static_cast<size_t>(b)] = scaled + n.offset[c];
    }
  }

  const size_t plane = static_cast<size_t>(side) * side;
  std::vector<float> out(3 * plane);
  float* red = out.data();
  float* green = red + plane;
  float* blue = green + plane;
  // Each pixel goes straight from the resampler's premultiplied bytes into the three planes.
  auto put = [&](size_t i, const uint8_t* px) {
    red[i] = table[0][px[0]];
    green[i] = table[1][px[1]];
    blue[i] = table[2][px[2]];
  };
  if (image.width == side && image.height == side) {
    // Lanczos-3 at an unchanged size is the identity: only the premultiplication remains.
    const uint8_t* p = image.pixels.data();
    for (size_t i = 0; i < plane; ++i, p += 4) {
      if (p[3] == 255) {
        put(i, p);
        continue;
      }
      float f[4];
      uint8_t px[4];
      media::premultipliedFloats(p, f);
      media::storePremultiplied(f, px);
      put(i, px);
    }
    return out;
  }
  media::resampleRows(image, media::Rect{0, 0, image.width, image.height}, side, side, media::Kernel::Lanczos3,
                      [&](uint32_t y, const float* row) {
                        const size_t base = static_cast<size_t>(y) * side;
                        for (uint32_t x = 0; x < side; ++x, row += 4) {
                          uint8_t px[4];
                          media::storePremultiplied(row, px);
                          put(base + x, px);
                        }
                      });
  return out;
}

}  // namespace ondalux::vision
