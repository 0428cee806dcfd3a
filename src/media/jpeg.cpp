// JPEG through libjpeg's scanline interface, so rows can be handed on while the rest are still
// being decoded. libjpeg reports errors by calling a function that must not return: ours jumps
// back into the one function of ours that called libjpeg, which holds nothing that needs
// destroying and turns the jump into an exception.

#include <algorithm>
#include <csetjmp>
#include <string>

#include "media/codecs.h"
#include "media/jpeg_errors.h"
#include "media/memory.h"
#include "media/row_gate.h"

namespace ondalux::media {

namespace {

[[noreturn]] void invalid(std::string_view cause = {}) { invalidImage("JPEG", cause); }

// Progressive files with absurd scan counts are a cheap way to burn CPU; real ones have a few.
constexpr int kMaxScans = 500;
// Rows read per call, and how many new rows are worth waking the consumers for.
constexpr uint32_t kRowsPerRead = 16;
constexpr uint32_t kRowsPerHandOver = 64;

// A truncated stream only raises a warning in libjpeg (the rest is filled with grey); such a
// file is damaged and must not be catalogued as if it were whole. Other warnings (stray bytes
// between markers) are common in real photos and harmless.
void onMessage(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpegFail(c);
}

void onProgress(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) jpegFail(c);
}

// Adobe writes CMYK inverted (255 = no ink), which is what libjpeg hands back.
void cmykToRGBA(uint8_t* p, size_t pixels) {
  for (size_t i = 0; i < pixels; i++, p += 4) {
    const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    p[0] = static_cast<uint8_t>((c * k + 127) / 255);
    p[1] = static_cast<uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<uint8_t>((y * k + 127) / 255);
    p[3] = 255;
  }
}

class JPEGDecoder : public Decoder, public StreamingDecoder {
public:
  explicit JPEGDecoder(std::string_view bytes) : bytes_(bytes) { progress_.progress_monitor = onProgress; }
  ~JPEGDecoder() override {
    if (created_) jpeg_destroy_decompress(&c_);
  }
  JPEGDecoder(const JPEGDecoder&) = delete;
  JPEGDecoder& operator=(const JPEGDecoder&) = delete;

  void header(uint32_t& width, uint32_t& height) override {
    if (bytes_.size() > 0xffffffffu) invalid("file too large");
    if (!readHeader()) invalid(failure_.Message);
    if (c_.image_width == 0 || c_.image_height == 0) invalid("no image size");
    width_ = width = c_.image_width;
    height_ = height = c_.image_height;
    cmyk_ = c_.jpeg_color_space == JCS_CMYK || c_.jpeg_color_space == JCS_YCCK;
  }

  Image decode(uint32_t side) override {
    const unsigned eighths = chooseEighths(side);
    const uint32_t w = scaled(width_, eighths), h = scaled(height_, eighths);
    Image img = Image::unfaulted(w, h);  // every row is written by the decoder
    FaultAhead ahead(img.Pixels.data(), img.Pixels.size());
    if (!readRows(img, eighths, nullptr)) invalid(failure_.Message);
    return img;
  }

  StreamingDecoder* streaming() override { return this; }

  void decodeInto(Image& img, RowGate& gate) override {
    if (img.Width != width_ || img.Height != height_ || !readRows(img, 8, &gate)) invalid(failure_.Message);
  }

private:
  static uint32_t scaled(uint32_t side, unsigned eighths) {
    return static_cast<uint32_t>((static_cast<uint64_t>(side) * eighths + 7) / 8);
  }

  // The smallest DCT scale (in eighths) whose longer edge is still at least twice SIDE.
  unsigned chooseEighths(uint32_t side) const {
    if (side == 0) return 8;
    const uint32_t longer = std::max(width_, height_);
    for (unsigned e = 1; e < 8; e++) {
      if (scaled(longer, e) >= 2ull * side) return e;
    }
    return 8;
  }

  // Both functions below call into libjpeg after setjmp; everything they keep across those
  // calls lives in the object, never in their own frames.
  bool readHeader() {
    c_.err = jpeg_std_error(&failure_.Manager);
    failure_.Manager.error_exit = jpegFail;
    failure_.Manager.output_message = jpegSilent;
    failure_.Manager.emit_message = onMessage;
    if (setjmp(failure_.Jump)) return false;
    jpeg_create_decompress(&c_);
    created_ = true;
    c_.progress = &progress_;
    jpeg_mem_src(&c_, reinterpret_cast<const unsigned char*>(bytes_.data()), static_cast<unsigned long>(bytes_.size()));
    return jpeg_read_header(&c_, TRUE) == JPEG_HEADER_OK;
  }

  bool readRows(Image& img, unsigned eighths, RowGate* gate) {
    if (setjmp(failure_.Jump)) return false;
    c_.scale_num = eighths;
    c_.scale_denom = 8;
    c_.out_color_space = cmyk_ ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&c_);
    if (c_.output_width != img.Width || c_.output_height != img.Height || c_.output_components != 4) return false;
    uint32_t handedOver = 0;
    while (c_.output_scanline < c_.output_height) {
      const uint32_t y = c_.output_scanline, n = std::min(kRowsPerRead, c_.output_height - y);
      JSAMPROW rows[kRowsPerRead];
      for (uint32_t i = 0; i < n; i++) rows[i] = img.row(y + i);
      const JDIMENSION got = jpeg_read_scanlines(&c_, rows, n);
      if (got == 0) return false;  // a memory source never suspends; nothing more will come
      if (cmyk_) cmykToRGBA(img.row(y), static_cast<size_t>(img.Width) * got);
      if (gate && (c_.output_scanline - handedOver >= kRowsPerHandOver || c_.output_scanline == c_.output_height)) {
        handedOver = c_.output_scanline;
        gate->advanceTo(handedOver);
      }
    }
    jpeg_finish_decompress(&c_);
    return true;
  }

  std::string_view bytes_;
  jpeg_decompress_struct c_{};
  JPEGFailure failure_{};
  jpeg_progress_mgr progress_{};
  bool created_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool cmyk_ = false;
};

}  // namespace

std::unique_ptr<Decoder> makeJPEGDecoder(std::string_view bytes) { return std::make_unique<JPEGDecoder>(bytes); }

}  // namespace ondalux::media
