#pragma once
// Pixel comparisons for decoder and resampler tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "media/image.h"

namespace ondalux::media::fixtures {

/// The largest difference of any channel between two images of the same size.
inline int maxDifference(const Image& a, const Image& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.Pixels.size() != b.Pixels.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.Pixels.size(); i++) worst = std::max(worst, std::abs(a.Pixels[i] - b.Pixels[i]));
  return worst;
}

/// The mean absolute difference per channel (lossy codecs differ most at sharp edges).
inline double meanDifference(const Image& a, const Image& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.Pixels.empty()) return 256;
  double sum = 0;
  for (size_t i = 0; i < a.Pixels.size(); i++) sum += std::abs(a.Pixels[i] - b.Pixels[i]);
  return sum / static_cast<double>(a.Pixels.size());
}

/// RGBA of one pixel, for readable expectations.
inline std::array<int, 4> rgba(const Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace ondalux::media::fixtures
