#include "vision/pixels.h"

#include <array>
#include <cstddef>

#include "common/error.h"
#include "media/resample.h"

namespace ondalux::vision {

Normalization NormalizationFor(const Descriptor& model) {
  if (model.ID == "siglip2") return {0.007843138f, {-1.0f, -1.0f, -1.0f}};
  // One scale for every channel (1 / (255 * 0.26856974)); only the offsets differ.
  return {0.0146016795f, {-1.7922626f, -1.7520971f, -1.4802197f}};
}

std::vector<float> Pixels(const media::Image& image, const Descriptor& model) {
  if (model.Pixels <= 0) throw common::Error("invalid image size");
  const auto side = static_cast<uint32_t>(model.Pixels);
  media::Image square = media::Resize(image, side, side, media::Kernel::Lanczos3, media::Alpha::Premultiplied);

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
  const uint8_t* px = square.pixels.data();
  for (size_t i = 0; i < plane; ++i, px += 4) {
    red[i] = table[0][px[0]];
    green[i] = table[1][px[1]];
    blue[i] = table[2][px[2]];
  }
  return out;
}

}  // namespace ondalux::vision
