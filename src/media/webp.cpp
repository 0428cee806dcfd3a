// WebP through libwebp; animated files give their first frame through the demuxing decoder.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "media/codecs.h"

namespace ondalux::media {

namespace {

// Does not return, so callers must release what they hold from libwebp first.
[[noreturn]] void invalid(std::string_view cause = {}) { invalidImage("WebP", cause); }

const char* statusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data (truncated file)";
  }
  // Reached only by a value outside the cases above; the empty text then leaves invalid() without
  // a cause.
  return "";
}

// Keeps a view of the file's bytes, not a copy, so they must outlive the decoder. header() has to
// run before decode(): it sets the size and the animated flag that decode() works from.
class WebPDecoder : public Decoder {
public:
  explicit WebPDecoder(std::string_view bytes) : bytes_(bytes) {}

  void header(uint32_t& width, uint32_t& height) override {
    WebPBitstreamFeatures f{};
    if (VP8StatusCode status = WebPGetFeatures(data(), bytes_.size(), &f); status != VP8_STATUS_OK)
      invalid(statusText(status));
    // The signed sizes are cast to unsigned below, where a negative one would turn into a huge
    // width or height.
    if (f.width <= 0 || f.height <= 0) invalid();
    animated_ = f.has_animation != 0;
    width_ = width = static_cast<uint32_t>(f.width);
    height_ = height = static_cast<uint32_t>(f.height);
  }

  Image decode(uint32_t) override {
    Image img(width_, height_);
    if (animated_) {
      firstFrame(img);
      return img;
    }
    // The advanced call, for its status: a truncated file says so.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) invalid();
    config.output.colorspace = MODE_RGBA;
    // libwebp writes straight into the image's own pixels, and WebPFreeDecBuffer() leaves such
    // external memory alone.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = img.Pixels.data();
    // Rows follow each other without padding: 10 pixels of RGBA make a stride of 40 bytes.
    config.output.u.RGBA.stride = static_cast<int>(width_) * 4;
    config.output.u.RGBA.size = img.Pixels.size();
    const VP8StatusCode status = WebPDecode(data(), bytes_.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) invalid(statusText(status));
    return img;
  }

private:
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }

  void firstFrame(Image& img) const {
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) invalid();
    opts.color_mode = MODE_RGBA;  // straight alpha
    opts.use_threads = 0;
    WebPData in{data(), bytes_.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&in, &opts);
    if (!dec) invalid();
    WebPAnimInfo info{};
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // The frame covers the whole canvas, so the canvas must have the size header() reported, or
    // the copy below would not match the buffer it reads.
    const bool ok = WebPAnimDecoderGetInfo(dec, &info) && info.canvas_width == width_ &&
                    info.canvas_height == height_ && WebPAnimDecoderGetNext(dec, &frame, &timestamp) && frame;
    // The frame's memory belongs to the decoder, so it is copied before the decoder is deleted,
    // and a failure is reported only after that.
    if (ok) std::memcpy(img.Pixels.data(), frame, img.Pixels.size());
    WebPAnimDecoderDelete(dec);
    if (!ok) invalid();
  }

  std::string_view bytes_;
  bool animated_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeWebPDecoder(std::string_view bytes) { return std::make_unique<WebPDecoder>(bytes); }

}  // namespace ondalux::media
