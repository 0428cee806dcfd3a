#pragma once
// The decoded picture every part of the program passes around.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/memory.h"

namespace ondalux::media {

/// A decoded image: WIDTH x HEIGHT pixels of 8-bit red, green, blue, alpha, rows from top to
/// bottom with no padding (row stride = 4 * width). Alpha is straight (NOT premultiplied): a
/// fully transparent pixel may still carry colour. Opaque formats have alpha 255 everywhere.
struct Image {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::vector<uint8_t, UninitAllocator<uint8_t>> Pixels;  // 4 * width * height bytes

  Image() = default;
  /// A WIDTH x HEIGHT image with every byte zero (transparent black).
  Image(uint32_t w, uint32_t h);

  /// A WIDTH x HEIGHT image whose bytes are indeterminate, for a caller that writes every one;
  /// its pages are already faulted in.
  static Image uninitialised(uint32_t w, uint32_t h);

  /// Like uninitialised, leaving the pages to the caller (who may fault them in while writing,
  /// see FaultAhead).
  static Image unfaulted(uint32_t w, uint32_t h);

  bool empty() const { return Width == 0 || Height == 0; }

  /// Byte count of a WIDTH x HEIGHT RGBA image, computed in 64 bits.
  static size_t byteSize(uint32_t w, uint32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h) * 4u; }

  uint8_t* row(uint32_t y) { return Pixels.data() + static_cast<size_t>(y) * Width * 4u; }
  const uint8_t* row(uint32_t y) const { return Pixels.data() + static_cast<size_t>(y) * Width * 4u; }
  uint8_t* at(uint32_t x, uint32_t y) { return row(y) + static_cast<size_t>(x) * 4u; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return row(y) + static_cast<size_t>(x) * 4u; }
};

}  // namespace ondalux::media
