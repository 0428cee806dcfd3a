// WebP through libwebp; animated files give their first frame through the demuxing decoder.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "media/codecs.h"

namespace ondalux::media {

namespace {

// Call header() before decode(): it records the size and the animation flag that decode()
// allocates and branches on. The encoded bytes are only viewed, so the caller must keep them alive
// as long as the decoder.
class WebPDecoder : public Decoder {
public:
  explicit WebPDecoder(std::string_view bytes) : bytes_(bytes) {}

  void header(uint32_t& width, uint32_t& height) override {
    WebPBitstreamFeatures f{};
    // This parses the stream's headers without decoding pixels, so the size is known before
    // decode() allocates the image.
    if (WebPGetFeatures(data(), bytes_.size(), &f) != VP8_STATUS_OK) invalidImage();
    if (f.width <= 0 || f.height <= 0) invalidImage();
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
    // The stride is four bytes per pixel, so a 100-pixel row takes 400. Given the buffer size too,
    // libwebp returns null rather than write past the end.
    if (!WebPDecodeRGBAInto(data(), bytes_.size(), img.Pixels.data(), img.Pixels.size(),
                            static_cast<int>(width_) * 4)) {
      invalidImage();
    }
    return img;
  }

private:
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }

  void firstFrame(Image& img) const {
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) invalidImage();
    opts.color_mode = MODE_RGBA;  // straight alpha
    opts.use_threads = 0;
    WebPData in{data(), bytes_.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&in, &opts);
    if (!dec) invalidImage();
    WebPAnimInfo info{};
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // The canvas must have the size found by header(), because the copy below reads
    // img.Pixels.size() bytes from the frame.
    const bool ok = WebPAnimDecoderGetInfo(dec, &info) && info.canvas_width == width_ &&
                    info.canvas_height == height_ && WebPAnimDecoderGetNext(dec, &frame, &timestamp) && frame;
    if (ok) std::memcpy(img.Pixels.data(), frame, img.Pixels.size());
    // The decoder owns the frame's memory, so the copy comes before this, and the failure is
    // raised only after it so that the decoder is freed on both paths.
    WebPAnimDecoderDelete(dec);
    if (!ok) invalidImage();
  }

  std::string_view bytes_;
  bool animated_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeWebPDecoder(std::string_view bytes) { return std::make_unique<WebPDecoder>(bytes); }

}  // namespace ondalux::media
