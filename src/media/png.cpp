// PNG through libspng, which returns error codes and never exits or jumps.

#include <spng.h>

#include "media/codecs.h"

namespace ondalux::media {

namespace {

class PNGDecoder : public Decoder {
public:
  explicit PNGDecoder(std::string_view bytes) : ctx_(spng_ctx_new(0)) {
    if (!ctx_) invalidImage();
    if (spng_set_png_buffer(ctx_, bytes.data(), bytes.size()) != 0) invalidImage();
    // Bounds what compressed metadata chunks may expand to; pixels are bounded by the limit.
    if (spng_set_chunk_limits(ctx_, 64u << 20, 64u << 20) != 0) invalidImage();
  }
  ~PNGDecoder() override { spng_ctx_free(ctx_); }
  PNGDecoder(const PNGDecoder&) = delete;
  PNGDecoder& operator=(const PNGDecoder&) = delete;

  void header(uint32_t& width, uint32_t& height) override {
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx_, &ihdr) != 0) invalidImage();
    width_ = width = ihdr.width;
    height_ = height = ihdr.height;
  }

  Image decode(uint32_t) override {
    size_t size = 0;
    if (spng_decoded_image_size(ctx_, SPNG_FMT_RGBA8, &size) != 0) invalidImage();
    if (size != Image::byteSize(width_, height_)) invalidImage();
    Image img(width_, height_);
    if (spng_decode_image(ctx_, img.Pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) invalidImage();
    return img;
  }

private:
  spng_ctx* ctx_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makePNGDecoder(std::string_view bytes) { return std::make_unique<PNGDecoder>(bytes); }

}  // namespace ondalux::media
