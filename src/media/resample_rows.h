#pragma once
// The resampling engine under Resize and Preview: hands each finished output row, as
// premultiplied RGBA floats on the 0..255 scale, to a sink that stores it as it needs.

#include <cstdint>
#include <functional>

#include "media/image.h"
#include "media/resample.h"

namespace ondalux::media {

/// Called once per output row Y with 4 * width floats (premultiplied red, green, blue, alpha).
/// Rows may arrive from several threads at once, never the same row twice.
using RowSink = std::function<void(uint32_t y, const float* row)>;

/// Resamples REGION of SRC to WIDTH x HEIGHT. Throws common::Error("invalid image size") on
/// empty sizes or a region outside SRC.
void resampleRows(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel,
                  const RowSink& sink);

}  // namespace ondalux::media
