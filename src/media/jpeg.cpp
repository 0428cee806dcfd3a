// JPEG through the TurboJPEG API, which reports errors as return codes instead of exiting.

#include <turbojpeg.h>

#include <cstring>
#include <string>

#include "media/codecs.h"

namespace ondalux::media {

namespace {

struct Handle {
  tjhandle h;
  explicit Handle(tjhandle handle) : h(handle) {
    if (!h) invalidImage();
  }
  ~Handle() { tjDestroy(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// A truncated stream only raises a warning in libjpeg (the rest is filled with grey); such a
// file is damaged and must not be catalogued as if it were whole. Other warnings (stray bytes
// between markers) are common in real photos and harmless.
bool fatalWarning(tjhandle h) {
  const char* msg = tjGetErrorStr2(h);
  return msg && std::strstr(msg, "Premature end") != nullptr;
}

class JPEGDecoder : public Decoder {
public:
  explicit JPEGDecoder(std::string_view bytes) : bytes_(bytes), handle_(tjInitDecompress()) {}

  void header(uint32_t& width, uint32_t& height) override {
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (bytes_.size() > 0xffffffffu) invalidImage();
    if (tjDecompressHeader3(handle_.h, data(), static_cast<unsigned long>(bytes_.size()), &w, &h, &subsamp,
                            &colorspace) != 0) {
      invalidImage();
    }
    if (w <= 0 || h <= 0) invalidImage();
    width_ = width = static_cast<uint32_t>(w);
    height_ = height = static_cast<uint32_t>(h);
    cmyk_ = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  }

  Image decode(uint32_t side) override {
    tjscalingfactor scale = chooseScale(side);
    const uint32_t w = static_cast<uint32_t>(TJSCALED(static_cast<int>(width_), scale));
    const uint32_t h = static_cast<uint32_t>(TJSCALED(static_cast<int>(height_), scale));
    Image img = Image::uninitialised(w, h);  // every row is written by the decoder
    // LIMITSCANS refuses progressive files with absurd scan counts (a cheap CPU exhaustion).
    const int flags = TJFLAG_LIMITSCANS;
    const int format = cmyk_ ? TJPF_CMYK : TJPF_RGBA;
    if (tjDecompress2(handle_.h, data(), static_cast<unsigned long>(bytes_.size()), img.pixels.data(),
                      static_cast<int>(w), static_cast<int>(w) * 4, static_cast<int>(h), format, flags) != 0) {
      if (tjGetErrorCode(handle_.h) != TJERR_WARNING || fatalWarning(handle_.h)) invalidImage();
    }
    if (cmyk_) cmykToRGBA(img);
    return img;
  }

private:
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }

  // The smallest DCT scale whose longer edge is still at least twice SIDE.
  tjscalingfactor chooseScale(uint32_t side) const {
    tjscalingfactor best{1, 1};
    if (side == 0) return best;
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    const uint64_t longer = std::max(width_, height_);
    for (int i = 0; factors && i < count; i++) {
      const tjscalingfactor f = factors[i];
      if (f.num * best.denom >= best.num * f.denom) continue;  // not smaller than the best so far
      const uint64_t scaled = (longer * static_cast<uint64_t>(f.num) + static_cast<uint64_t>(f.denom) - 1) /
                              static_cast<uint64_t>(f.denom);
      if (scaled >= 2ull * side) best = f;
    }
    return best;
  }

  // Adobe writes CMYK inverted (255 = no ink), which is what libjpeg hands back.
  static void cmykToRGBA(Image& img) {
    uint8_t* p = img.pixels.data();
    const size_t n = static_cast<size_t>(img.width) * img.height;
    for (size_t i = 0; i < n; i++, p += 4) {
      const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      p[0] = static_cast<uint8_t>((c * k + 127) / 255);
      p[1] = static_cast<uint8_t>((m * k + 127) / 255);
      p[2] = static_cast<uint8_t>((y * k + 127) / 255);
      p[3] = 255;
    }
  }

  std::string_view bytes_;
  Handle handle_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool cmyk_ = false;
};

}  // namespace

std::unique_ptr<Decoder> makeJPEGDecoder(std::string_view bytes) { return std::make_unique<JPEGDecoder>(bytes); }

}  // namespace ondalux::media
