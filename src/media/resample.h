#pragma once
// The one resampler of the program: separable two-pass filtering with a choice of kernel.
//
// Every kernel is widened by the scale factor when shrinking (so every source pixel contributes),
// weights are normalised to sum to one per output pixel, and results are rounded and clamped to
// 0..255. Filtering happens on premultiplied colour so transparent pixels never bleed their
// (invisible) colour into their neighbours; the result is converted back to the requested alpha
// form.

#include <cstdint>

#include "media/image.h"

namespace ondalux::media {

enum class Kernel {
  CatmullRom,  // cubic, B = 0, C = 1/2, support 2: previews and thumbnails
  Lanczos3,    // windowed sinc, support 3: model inputs
};

/// How the alpha of a resampled image is stored.
enum class Alpha {
  Straight,       // like every Image: colour not multiplied by alpha
  Premultiplied,  // colour already multiplied by alpha (transparent areas become black)
};

/// A rectangle of source pixels: left, top, width, height.
struct Rect {
  uint32_t X = 0;
  uint32_t Y = 0;
  uint32_t W = 0;
  uint32_t H = 0;
};

/// Returns SRC scaled to exactly WIDTH x HEIGHT (aspect ratio not kept) with KERNEL, alpha stored
/// as OUT says. Throws common::Error("invalid image size") when the source is empty, its pixel
/// buffer is shorter than its size says, or a target side is 0.
Image Resize(const Image& src, uint32_t width, uint32_t height, Kernel kernel, Alpha out = Alpha::Straight);

/// Same as Resize, reading only the REGION of SRC (for crops without copying).
/// Throws common::Error("invalid image size") also when REGION is empty or outside SRC.
Image ResizeRegion(const Image& src, Rect region, uint32_t width, uint32_t height, Kernel kernel,
                   Alpha out = Alpha::Straight);

/// Returns the image with its colour multiplied by alpha (x * a / 255, rounded).
Image Premultiply(Image image);

}  // namespace ondalux::media
