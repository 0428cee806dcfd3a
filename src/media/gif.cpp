// GIF (first frame only) through giflib's record-level reader, fed from memory.

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "media/codecs.h"

namespace ondalux::media {

namespace {

// Decodes the first frame of an in-memory GIF into an RGBA canvas. The constructor opens giflib
// over a read cursor, header() walks the records up to the first image descriptor and settles the
// canvas size, and decode() then reads that frame's pixel rows. The calls share one forward-moving
// stream, so header() must succeed before decode(), and each runs once per object. Failures leave
// as exceptions through invalidImage.
[[noreturn]] void invalid(std::string_view cause = {}) { invalidImage("GIF", cause); }

// giflib's text for its error CODE.
[[noreturn]] void failed(int code) {
  const char* text = GifErrorString(code);
  invalid(text ? text : "");
}

struct Source {
  std::string_view bytes;
  size_t pos = 0;
};

// Copies at most what is left, so pos never passes the end of the bytes; at the end it returns a
// short count, which giflib treats as a failed read.
int readFromMemory(GifFileType* gif, GifByteType* out, int want) {
  auto* src = static_cast<Source*>(gif->UserData);
  if (want <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(want), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

class GIFDecoder : public Decoder {
public:
  explicit GIFDecoder(std::string_view bytes) : src_{bytes, 0} {
    int err = 0;
    // giflib keeps the address of src_ as UserData, so this object must stay where it is while
    // gif_ is open.
    gif_ = DGifOpen(&src_, readFromMemory, &err);
    if (!gif_) failed(err);
  }
  // Runs only after the constructor completed, so gif_ is not null here.
  ~GIFDecoder() override {
    int err = 0;
    DGifCloseFile(gif_, &err);
  }
  GIFDecoder(const GIFDecoder&) = delete;
  GIFDecoder& operator=(const GIFDecoder&) = delete;

  // Reads up to the first image descriptor, remembering a transparency index announced before it.
  void header(uint32_t& width, uint32_t& height) override {
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &type) == GIF_ERROR) failed(gif_->Error);
      if (type == TERMINATE_RECORD_TYPE) invalid("no image in the file");
      if (type == IMAGE_DESC_RECORD_TYPE) break;
      if (type != EXTENSION_RECORD_TYPE) invalid();
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) failed(gif_->Error);
      // block[0] holds the length of the sub-block and its data start at block + 1; the control
      // block needs four bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent_ = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be drained, or the next record type would be read from the
      // middle of this extension.
      while (block) {
        if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) failed(gif_->Error);
      }
    }
    if (DGifGetImageDesc(gif_) == GIF_ERROR) failed(gif_->Error);
    const GifImageDesc& d = gif_->Image;
    if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0) invalid();
    // The canvas is the logical screen, grown to hold the frame when a writer got it wrong.
    const uint64_t w = std::max<uint64_t>(static_cast<uint64_t>(std::max(gif_->SWidth, 0)),
                                          static_cast<uint64_t>(d.Left) + static_cast<uint64_t>(d.Width));
    // With a screen height of 50, Top 10 and Height 100, the canvas becomes 110 rows high, so
    // every frame row lands inside it.
    const uint64_t h = std::max<uint64_t>(static_cast<uint64_t>(std::max(gif_->SHeight, 0)),
                                          static_cast<uint64_t>(d.Top) + static_cast<uint64_t>(d.Height));
    checkPixelLimit(w, h);
    width_ = width = static_cast<uint32_t>(w);
    height_ = height = static_cast<uint32_t>(h);
  }

  // Ignores the requested size and returns the full canvas.
  Image decode(uint32_t) override {
    const GifImageDesc& d = gif_->Image;
    // A frame's own palette takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif_->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) invalid();
    Image img(width_, height_);  // transparent outside the frame
    const uint32_t fw = static_cast<uint32_t>(d.Width);
    const uint32_t fh = static_cast<uint32_t>(d.Height);
    std::vector<GifPixelType> line(fw);
    // Takes the next row in stream order and writes it at frame row ROW, so the order of calls
    // must match the file's.
    auto paint = [&](uint32_t row) {
      if (DGifGetLine(gif_, line.data(), static_cast<int>(fw)) == GIF_ERROR) failed(gif_->Error);
      uint8_t* out = img.at(static_cast<uint32_t>(d.Left), static_cast<uint32_t>(d.Top) + row);
      for (uint32_t x = 0; x < fw; x++, out += 4) {
        const int index = line[x];
        // Skipped pixels keep the canvas's zero bytes.
        if (index == transparent_) continue;
        if (index >= map->ColorCount) {
          out[3] = 255;  // an index beyond the palette shows as opaque black
          continue;
        }
        const GifColorType& c = map->Colors[index];
        out[0] = c.Red;
        out[1] = c.Green;
        out[2] = c.Blue;
        out[3] = 255;
      }
    };
    if (d.Interlace) {
      // For 10 rows the passes paint 0 8, then 4, then 2 6, then 1 3 5 7 9.
      static constexpr uint32_t start[] = {0, 4, 2, 1};
      static constexpr uint32_t step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++) {
        for (uint32_t row = start[pass]; row < fh; row += step[pass]) paint(row);
      }
    } else {
      for (uint32_t row = 0; row < fh; row++) paint(row);
    }
    return img;
  }

private:
  Source src_;
  GifFileType* gif_ = nullptr;
  // The default is negative, so it matches no pixel index.
  int transparent_ = NO_TRANSPARENT_COLOR;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeGIFDecoder(std::string_view bytes) { return std::make_unique<GIFDecoder>(bytes); }

}  // namespace ondalux::media
