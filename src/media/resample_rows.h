#pragma once
// The resampling engine under Resize and Preview: hands each finished output row, as
// premultiplied RGBA floats on the 0..255 scale, to a sink that stores it as it needs.

#include <algorithm>
#include <cstdint>
#include <functional>

#include "media/image.h"
#include "media/resample.h"

namespace ondalux::media {

/// Called once per output row Y with 4 * width floats (premultiplied red, green, blue, alpha).
/// Rows may arrive from several threads at once, never the same row twice.
using RowSink = std::function<void(uint32_t y, const float* row)>;

class RowGate;

/// Which vector width the passes use: 256 bits where the CPU has them, or 128 bits always. Both
/// give the same values to the bit; tests compare them.
enum class Vectors { Widest, Narrow };

/// Resamples REGION of SRC to WIDTH x HEIGHT. With READY, SRC is still being written: a source
/// row is read only once READY says it is complete, and output rows are made in small pieces in
/// top-to-bottom order so they follow the writer closely. The values are the same either way.
/// Throws common::Error("invalid image size") on empty sizes or a region outside SRC, and
/// READY's error when its writer fails.
void resampleRows(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel, const RowSink& sink,
                  const RowGate* ready = nullptr, Vectors vectors = Vectors::Widest);

/// ResizeRegion without the shortcut for an unchanged size: always filters. Same errors.
Image resizeFiltered(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel, Alpha out);

/// A filtered value rounded and clamped to 0..255 (NaN gives 0).
inline uint8_t clamp8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

/// One filtered pixel IN (premultiplied floats) stored as premultiplied bytes in OUT.
inline void storePremultiplied(const float* in, uint8_t* out) {
  const uint8_t a = clamp8(in[3]);
  out[3] = a;
  if (a == 0) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  // Overshoot of the kernel may not push colour beyond its alpha.
  for (int c = 0; c < 3; c++) out[c] = std::min(clamp8(in[c]), a);
}

/// One straight-alpha pixel P as the resampler holds it before filtering: colour multiplied by
/// alpha in floats, alpha unchanged; opaque pixels are taken as they are.
inline void premultipliedFloats(const uint8_t* p, float* out) {
  const float a = static_cast<float>(p[3]);
  const float f = p[3] == 255 ? 1.0f : a * (1.0f / 255.0f);
  for (int c = 0; c < 3; c++) out[c] = p[3] == 255 ? static_cast<float>(p[c]) : static_cast<float>(p[c]) * f;
  out[3] = a;
}

}  // namespace ondalux::media
