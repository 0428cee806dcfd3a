// JPEG renditions: scaled with Catmull-Rom over an opaque dark fill and encoded by libjpeg on a
// thread of its own, which takes each row as soon as it and every row above it are finished.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "media/jpeg_errors.h"
#include "media/media.h"
#include "media/preview_rows.h"
#include "media/resample.h"
#include "media/resample_rows.h"
#include "media/row_gate.h"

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

// The compressed bytes go straight into a string we own, whatever happens to the encoding.
struct Destination {
  jpeg_destination_mgr mgr;  // first, so libjpeg's pointer to it is a pointer to the whole
  std::string bytes;
  unsigned char chunk[1 << 16];
};

// No exception may cross libjpeg's frames: a failed append becomes libjpeg's own error.
[[noreturn]] void outOfMemory(j_compress_ptr c) {
  c->err->msg_code = JERR_OUT_OF_MEMORY;
  jpegFail(reinterpret_cast<j_common_ptr>(c));
}

void startChunk(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  d->mgr.next_output_byte = d->chunk;
  d->mgr.free_in_buffer = sizeof d->chunk;
}

boolean takeChunk(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  try {
    d->bytes.append(reinterpret_cast<const char*>(d->chunk), sizeof d->chunk);
  } catch (...) {
    outOfMemory(c);
  }
  startChunk(c);
  return TRUE;
}

void finishChunks(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  try {
    d->bytes.append(reinterpret_cast<const char*>(d->chunk), sizeof d->chunk - d->mgr.free_in_buffer);
  } catch (...) {
    outOfMemory(c);
  }
}

// libjpeg's state for one encoding, kept outside the frame that calls setjmp.
struct Encoding {
  jpeg_compress_struct c{};
  JPEGFailure failure{};
  Destination dest{};
  bool created = false;

  ~Encoding() {
    if (created) jpeg_destroy_compress(&c);
  }
};

// Rows of RGB are taken in order as DONE releases them. Baseline, 4:2:0, the fast integer DCT.
bool compress(Encoding& e, const uint8_t* rgb, uint32_t w, uint32_t h, const RowGate& done) {
  e.c.err = jpeg_std_error(&e.failure.Manager);
  e.failure.Manager.error_exit = jpegFail;
  e.failure.Manager.output_message = jpegSilent;
  if (setjmp(e.failure.Jump)) return false;
  jpeg_create_compress(&e.c);
  e.created = true;
  e.dest.mgr.init_destination = startChunk;
  e.dest.mgr.empty_output_buffer = takeChunk;
  e.dest.mgr.term_destination = finishChunks;
  e.c.dest = &e.dest.mgr;
  e.c.image_width = w;
  e.c.image_height = h;
  e.c.input_components = 3;
  e.c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.c);
  jpeg_set_quality(&e.c, kQuality, TRUE);
  e.c.dct_method = JDCT_IFAST;
  jpeg_start_compress(&e.c, TRUE);
  const size_t stride = static_cast<size_t>(w) * 3;
  uint32_t ready = 0;
  while (e.c.next_scanline < h) {
    const uint32_t y = e.c.next_scanline;
    if (y >= ready) ready = done.wait(y + 1);
    JSAMPROW row = const_cast<uint8_t*>(rgb + y * stride);
    jpeg_write_scanlines(&e.c, &row, 1);
  }
  jpeg_finish_compress(&e.c);
  return true;
}

std::string encodeRows(const uint8_t* rgb, uint32_t w, uint32_t h, const RowGate& done) {
  Encoding e;
  if (!compress(e, rgb, w, h, done)) throw common::Error(std::string("encode jpeg: ") + e.failure.Message);
  return std::move(e.dest.bytes);
}

}  // namespace

namespace {

// The size of IMAGE's rendition of at most SIDE pixels; throws for an empty image or SIDE 0.
std::pair<uint32_t, uint32_t> renditionSize(const Image& image, uint32_t side) {
  if (image.empty() || image.Pixels.size() < Image::byteSize(image.Width, image.Height)) {
    throw common::Error("invalid image size");
  }
  if (side == 0) throw common::Error("invalid preview size");
  const uint64_t w = image.Width, h = image.Height, m = std::max(w, h);
  uint32_t tw = image.Width, th = image.Height;
  if (side < m) {
    tw = static_cast<uint32_t>(std::max<uint64_t>(1, w * side / m));
    th = static_cast<uint32_t>(std::max<uint64_t>(1, h * side / m));
  }
  return {tw, th};
}

}  // namespace

Image WorkingCopy(const Image& image, uint32_t side) {
  const auto [tw, th] = renditionSize(image, side);
  if (tw == image.Width && th == image.Height) return image;
  return Resize(image, tw, th, Kernel::CatmullRom, Alpha::Straight);
}

std::string renderPreview(const Image& image, uint32_t side, const RowGate* ready) {
  const auto [tw, th] = renditionSize(image, side);
  const size_t stride = static_cast<size_t>(tw) * 3;
  std::unique_ptr<uint8_t[]> rgb(new uint8_t[stride * th]);  // every row is written below
  RowGate done(th);

  // Without a thread of its own, the rows are encoded here once they are all made.
  std::string jpeg;
  common::Background encoder([&] { jpeg = encodeRows(rgb.get(), tw, th, done); });

  try {
    if (tw == image.Width && th == image.Height) {
      // Same size: Catmull-Rom at whole-pixel positions is the identity, only the fill remains.
      if (ready) ready->wait(th);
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
        compositeRow(row.data(), rgb.get() + y * stride, tw);
        done.mark(y);
      }
    } else {
      resampleRows(
          image, Rect{0, 0, image.Width, image.Height}, tw, th, Kernel::CatmullRom,
          [&](uint32_t y, const float* row) {
            compositeRow(row, rgb.get() + y * stride, tw);
            done.mark(y);
          },
          ready);
    }
  } catch (...) {
    done.fail();  // the encoder stops waiting for rows; its destructor waits for it
    throw;
  }
  if (!encoder.started()) return encodeRows(rgb.get(), tw, th, done);
  encoder.join();
  return jpeg;
}

std::string Preview(const Image& image, uint32_t side) { return renderPreview(image, side, nullptr); }

}  // namespace ondalux::media
