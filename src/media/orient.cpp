/*
 * Turns a decoded image upright by one of two routes. Codes 2 to 4 keep the dimensions, so rows
 * and pixels are swapped inside the image's own buffer. Codes 5 to 8 exchange width and height, so
 * a second image is filled by asking, for each output pixel, which source pixel belongs there.
 */
#include "media/orient.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ondalux::media {

bool changesImage(int64_t code) { return code >= 2 && code <= 8; }

// The mapping runs backwards, from output to source: W and H are the stored image's size, while X
// and Y count in the upright one. For codes 5 to 8, X therefore runs below H and Y below W. With a
// 4 x 3 image and Rotate90CW, output (0, 0) reads source (0, 2), the bottom-left corner.
void sourcePixel(Orientation code, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy) {
  switch (code) {
    case Orientation::Upright:
      sx = x;
      sy = y;
      return;
    case Orientation::MirrorLeftRight:
      sx = w - 1 - x;
      sy = y;
      return;
    case Orientation::Rotate180:
      sx = w - 1 - x;
      sy = h - 1 - y;
      return;
    case Orientation::MirrorTopBottom:
      sx = x;
      sy = h - 1 - y;
      return;
    case Orientation::Transpose:
      sx = y;
      sy = x;
      return;
    case Orientation::Rotate90CW:
      sx = y;
      sy = h - 1 - x;
      return;
    case Orientation::Transverse:
      sx = w - 1 - y;
      sy = h - 1 - x;
      return;
    case Orientation::Rotate90CCW:
      sx = w - 1 - y;
      sy = x;
      return;
  }
}

namespace {

using Pixel = uint32_t;  // one RGBA pixel moved as a unit

// memcpy keeps the access valid whatever the alignment of the byte pointer.
Pixel load(const uint8_t* p) {
  Pixel v;
  std::memcpy(&v, p, 4);
  return v;
}
void store(uint8_t* p, Pixel v) { std::memcpy(p, &v, 4); }

// The two ends move inwards until they meet, so the middle pixel of an odd width stays put.
void mirrorRows(Image& img) {
  for (uint32_t y = 0; y < img.Height; y++) {
    uint8_t* row = img.row(y);
    for (uint32_t l = 0, r = img.Width - 1; l < r; l++, r--) {
      Pixel a = load(row + 4 * l), b = load(row + 4 * r);
      store(row + 4 * l, b);
      store(row + 4 * r, a);
    }
  }
}

void flipRows(Image& img) {
  const size_t stride = static_cast<size_t>(img.Width) * 4;
  std::vector<uint8_t> tmp(stride);
  for (uint32_t t = 0, b = img.Height - 1; t < b; t++, b--) {
    std::memcpy(tmp.data(), img.row(t), stride);
    std::memcpy(img.row(t), img.row(b), stride);
    std::memcpy(img.row(b), tmp.data(), stride);
  }
}

// Codes 5-8: every output pixel is read through the table; rows of the output are walked in
// tiles so the reads of the source stay within a few cache lines.
Image swapAxes(const Image& src, Orientation code) {
  Image out = Image::uninitialised(src.Height, src.Width);  // every pixel is written below
  constexpr uint32_t tile = 64;
  for (uint32_t ty = 0; ty < out.Height; ty += tile) {
    for (uint32_t tx = 0; tx < out.Width; tx += tile) {
      // Tiles at the right and bottom edges are cut short: an output width of 100 gives tiles of
      // 64 and 36.
      const uint32_t ey = std::min(out.Height, ty + tile), ex = std::min(out.Width, tx + tile);
      for (uint32_t y = ty; y < ey; y++) {
        uint8_t* o = out.at(tx, y);
        for (uint32_t x = tx; x < ex; x++, o += 4) {
          uint32_t sx = 0, sy = 0;
          sourcePixel(code, src.Width, src.Height, x, y, sx, sy);
          store(o, load(src.at(sx, sy)));
        }
      }
    }
  }
  return out;
}

}  // namespace

Image oriented(Image img, int64_t code) {
  // An empty image must leave here, since the in-place loops start from Width - 1 and Height - 1,
  // which wrap around at zero.
  if (!changesImage(code) || img.empty()) return img;
  const auto o = static_cast<Orientation>(code);
  switch (o) {
    case Orientation::Upright:
      return img;
    case Orientation::MirrorLeftRight:
      mirrorRows(img);
      return img;
    case Orientation::Rotate180:
      // A half turn is both mirrorings together, in either order.
      mirrorRows(img);
      flipRows(img);
      return img;
    case Orientation::MirrorTopBottom:
      flipRows(img);
      return img;
    case Orientation::Transpose:
    case Orientation::Rotate90CW:
    case Orientation::Transverse:
    case Orientation::Rotate90CCW:
      return swapAxes(img, o);
  }
  return img;
}

}  // namespace ondalux::media
