// JPEG renditions: scaled with Catmull-Rom over an opaque dark fill, encoded by TurboJPEG.

#include <turbojpeg.h>

#include <algorithm>
#include <vector>

#include "media/media.h"
#include "media/resample_rows.h"

namespace ondalux::media {

namespace {

constexpr float kFill[3] = {34, 35, 40};
constexpr int kQuality = 84;

// Premultiplied colour over the fill: C + fill * (1 - A).
void compositeRow(const float* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; x++, in += 4, out += 3) {
    const float cover = 1.0f - std::clamp(in[3], 0.0f, 255.0f) * (1.0f / 255.0f);
    for (int c = 0; c < 3; c++) out[c] = clamp8(in[c] + kFill[c] * cover);
  }
}

std::string encodeJPEG(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  tjhandle tj = tjInitCompress();
  if (!tj) throw common::Error("jpeg encoder unavailable");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), static_cast<int>(w), static_cast<int>(w) * 3, static_cast<int>(h),
                             TJPF_RGB, &out, &size, TJSAMP_420, kQuality, 0);
  std::string message = rc != 0 ? std::string("encode jpeg: ") + tjGetErrorStr2(tj) : std::string();
  std::string bytes;
  if (rc == 0) bytes.assign(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) throw common::Error(message);
  return bytes;
}

}  // namespace

std::string Preview(const Image& image, uint32_t side) {
  if (image.empty() || image.pixels.size() < Image::byteSize(image.width, image.height)) {
    throw common::Error("invalid image size");
  }
  if (side == 0) throw common::Error("invalid preview size");
  const uint64_t w = image.width, h = image.height, m = std::max(w, h);
  uint32_t tw = image.width, th = image.height;
  if (side < m) {
    tw = static_cast<uint32_t>(std::max<uint64_t>(1, w * side / m));
    th = static_cast<uint32_t>(std::max<uint64_t>(1, h * side / m));
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(tw) * th * 3);
  const size_t stride = static_cast<size_t>(tw) * 3;
  if (tw == image.width && th == image.height) {
    // Same size: Catmull-Rom at whole-pixel positions is the identity, only the fill remains.
    std::vector<float> row(static_cast<size_t>(tw) * 4);
    for (uint32_t y = 0; y < th; y++) {
      const uint8_t* p = image.row(y);
      for (uint32_t x = 0; x < tw * 4u; x += 4) {
        const float a = p[x + 3] * (1.0f / 255.0f);
        row[x] = p[x] * a;
        row[x + 1] = p[x + 1] * a;
        row[x + 2] = p[x + 2] * a;
        row[x + 3] = p[x + 3];
      }
      compositeRow(row.data(), rgb.data() + y * stride, tw);
    }
  } else {
    resampleRows(image, Rect{0, 0, image.width, image.height}, tw, th, Kernel::CatmullRom,
                 [&](uint32_t y, const float* row) { compositeRow(row, rgb.data() + y * stride, tw); });
  }
  return encodeJPEG(rgb, tw, th);
}

}  // namespace ondalux::media
