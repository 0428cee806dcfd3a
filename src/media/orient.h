#pragma once
// Turning a decoded image upright by its EXIF orientation code.

#include <cstdint>

#include "media/image.h"

namespace ondalux::media {

/// EXIF orientation codes; the comment says what the stored image needs to look upright.
enum class Orientation : int64_t {
  Upright = 1,
  MirrorLeftRight = 2,
  Rotate180 = 3,
  MirrorTopBottom = 4,
  Transpose = 5,    // mirrored along the top-left to bottom-right diagonal
  Rotate90CW = 6,   // needs a 90 degree clockwise turn
  Transverse = 7,   // mirrored along the other diagonal
  Rotate90CCW = 8,  // needs a 90 degree counter-clockwise turn
};

/// True for the codes 2..8 that change the image.
bool changesImage(int64_t code);

/// Where pixel (X, Y) of the upright view of a W x H image under CODE (2..8) comes from.
void sourcePixel(Orientation code, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy);

/// Returns the upright image for CODE; codes 1 and outside 2..8 return the image unchanged.
/// Codes 2-4 work in place; 5-8 swap width and height into a new buffer.
Image oriented(Image img, int64_t code);

}  // namespace ondalux::media
