// PNG through libspng, which returns error codes and never exits or jumps.

#include <spng.h>

#include "media/codecs.h"

namespace ondalux::media {

namespace {

[[noreturn]] void invalid(std::string_view cause = {}) { invalidImage("PNG", cause); }

// libspng's result RC, which fails with libspng's text for it.
void check(int rc) {
  if (rc != 0) invalid(spng_strerror(rc));
}

class PNGDecoder : public Decoder {
public:
  explicit PNGDecoder(std::string_view bytes) : ctx_(spng_ctx_new(0)) {
    if (!ctx_) invalid();
    check(spng_set_png_buffer(ctx_, bytes.data(), bytes.size()));
    // Bounds what compressed metadata chunks may expand to; pixels are bounded by the limit.
    check(spng_set_chunk_limits(ctx_, 64u << 20, 64u << 20));
  }
  ~PNGDecoder() override { spng_ctx_free(ctx_); }
  PNGDecoder(const PNGDecoder&) = delete;
  PNGDecoder& operator=(const PNGDecoder&) = delete;

  void header(uint32_t& width, uint32_t& height) override {
    spng_ihdr ihdr{};
    check(spng_get_ihdr(ctx_, &ihdr));
    width_ = width = ihdr.width;
    height_ = height = ihdr.height;
  }

  Image decode(uint32_t) override {
    size_t size = 0;
    check(spng_decoded_image_size(ctx_, SPNG_FMT_RGBA8, &size));
    if (size != Image::byteSize(width_, height_)) invalid();
    Image img(width_, height_);
    check(spng_decode_image(ctx_, img.Pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS));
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
