// TIFF through libtiff, reading from memory; its error and warning handlers are silenced (they
// print to standard error by default) and every failure becomes an exception on our side.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "media/codecs.h"
#include "media/late_library.h"
#include "media/tiff_api.h"

namespace ondalux::media {

namespace {

[[noreturn]] void invalid(std::string_view cause = {}) { invalidImage("TIFF", cause); }

struct Source {
  std::string_view bytes;
  uint64_t pos = 0;
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Source*>(h);
  if (size <= 0 || s->pos >= s->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), s->bytes.size() - s->pos);
  std::memcpy(buf, s->bytes.data() + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  if (whence == SEEK_END) base = s->bytes.size();
  // Seeking past the end is allowed (reads there return nothing); wrapping is not.
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->pos = base + off;
  return s->pos;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<Source*>(h)->bytes.size(); }

int quietHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }  // handled: say nothing

// Keeps libtiff's first error text in the std::string USER points to, printing nothing.
int keepError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto& kept = *static_cast<std::string*>(user);
  if (kept.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    kept = text;
    // Messages name the file as it was opened: "photo: …".
    if (kept.starts_with("photo: ")) kept.erase(0, 7);
  }
  return 1;
}

const TiffAPI& loadedTiff() {
  const TiffAPI* api = lateLibrary<TiffAPI>("libtiff.so.6", [](void* handle, TiffAPI& api) {
    bool ok = true;
    ONDALUX_TIFF_FUNCTIONS(ONDALUX_LATE_LOAD)
    if (ok) {
      api.TIFFSetErrorHandler(nullptr);
      api.TIFFSetWarningHandler(nullptr);
    }
    return ok;
  });
  if (!api) invalid();
  return *api;
}

class TIFFDecoder : public Decoder {
public:
  explicit TIFFDecoder(std::string_view bytes) : t_(loadedTiff()), src_{bytes, 0} {
    TIFFOpenOptions* opts = t_.TIFFOpenOptionsAlloc();
    if (!opts) invalid();
    t_.TIFFOpenOptionsSetErrorHandlerExtR(opts, keepError, &error_);
    t_.TIFFOpenOptionsSetWarningHandlerExtR(opts, quietHandler, nullptr);
    // No single allocation beyond a 48 MP RGBA image, whatever the tags claim.
    t_.TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(200u << 20));
    // "m": no memory mapping, every byte goes through readProc's bounds.
    tif_ = t_.TIFFClientOpenExt("photo", "rm", &src_, readProc, writeProc, seekProc, closeProc, sizeProc, nullptr,
                                nullptr, opts);
    t_.TIFFOpenOptionsFree(opts);
    if (!tif_) invalid(error_);
  }
  ~TIFFDecoder() override { t_.TIFFClose(tif_); }
  TIFFDecoder(const TIFFDecoder&) = delete;
  TIFFDecoder& operator=(const TIFFDecoder&) = delete;

  void header(uint32_t& width, uint32_t& height) override {
    uint32_t w = 0, h = 0;
    if (t_.TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w) != 1 || t_.TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h) != 1) {
      invalid(error_.empty() ? "no image size" : error_);
    }
    checkPixelLimit(w, h);
    width_ = width = w;
    height_ = height = h;
  }

  Image decode(uint32_t) override {
    char message[1024] = {};
    TIFFRGBAImage rgba{};
    if (!t_.TIFFRGBAImageOK(tif_, message) || !t_.TIFFRGBAImageBegin(&rgba, tif_, 1, message)) invalid(message);
    // Take rows as stored: the EXIF orientation of the file is applied once, later, like for
    // every other format (libtiff would otherwise flip some orientations itself).
    rgba.orientation = ORIENTATION_TOPLEFT;
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    Image img;
    bool ok = rgba.width == width_ && rgba.height == height_;
    if (ok) {
      img = Image(width_, height_);
      // The raster is 32-bit words whose low byte is red: on a little-endian machine exactly
      // R, G, B, A in memory.
      static_assert(std::endian::native == std::endian::little);
      ok = t_.TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(img.Pixels.data()), width_, height_) == 1;
    }
    t_.TIFFRGBAImageEnd(&rgba);
    if (!ok) invalid(error_);
    if (rgba.alpha == EXTRASAMPLE_ASSOCALPHA) unpremultiplyInPlace(img);  // Image holds straight alpha
    return img;
  }

private:
  const TiffAPI& t_;
  Source src_;
  TIFF* tif_ = nullptr;
  std::string error_;  // libtiff's first error text
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeTIFFDecoder(std::string_view bytes) { return std::make_unique<TIFFDecoder>(bytes); }

}  // namespace ondalux::media
