/*
 * Builds image files in memory for tests. Synthetic RGBA pixels go through encoder libraries for
 * JPEG, PNG, GIF, TIFF, WebP and HEIF, while BMP and the header-only files are put together byte
 * by byte. Small helpers for byte order, checksums and chunk framing serve several formats, and
 * also let an EXIF block be spliced into output an encoder has already finished. ExifBuilder only
 * collects entries through chained calls; positions are worked out by layout(), which both build()
 * and offsetOf() run, so reported offsets match the bytes written. The resulting string is what
 * jpeg(), png(), webp() and heif() take as their EXIF argument.
 */
#include "fixtures.h"

#include <gif_lib.h>
#include <libheif/heif.h>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace ondalux::media::fixtures {

namespace {

// Throws, so code after a failed check may assume success; callers that hold C library buffers
// need to release them before calling it.
void fail(const std::string& what) { throw std::runtime_error("fixture: " + what); }

// Keeps only the low 16 bits. le32 relies on that masking: 0x12345678 splits into 0x5678 and
// 0x1234 and comes out as 78 56 34 12.
std::string le16(uint32_t v) { return {static_cast<char>(v & 255), static_cast<char>((v >> 8) & 255)}; }
std::string le24(uint32_t v) { return le16(v) + static_cast<char>((v >> 16) & 255); }
std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 255), static_cast<char>((v >> 8) & 255),
          static_cast<char>(v & 255)};
}

// Bitwise CRC-32 in the reflected form PNG requires, starting from all ones and inverted at the
// end.
uint32_t crc32(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char byte : data) {
    c ^= byte;
    // The subtraction turns the low bit into a mask: 1 gives all ones and applies the polynomial,
    // 0 gives zero and leaves a plain shift.
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The length counts the data alone, while the checksum covers type and data. An empty chunk
// therefore takes 12 bytes, a figure png() uses to find IEND.
std::string pngChunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

std::string jpegSegment(uint8_t marker, const std::string& payload) {
  // The length field counts its own two bytes but not the marker, so the largest payload that fits
  // is 65533 bytes.
  const size_t len = payload.size() + 2;
  if (len > 0xffff) fail("segment too long");
  std::string s = {'\xff', static_cast<char>(marker), static_cast<char>(len >> 8), static_cast<char>(len & 255)};
  return s + payload;
}

std::string riffChunk(const std::string& type, const std::string& data) {
  std::string c = type + le32(static_cast<uint32_t>(data.size())) + data;
  // Chunks start on even offsets, so odd data gets a zero byte that the size field does not count:
  // 5 bytes of data are stored as 6 with size 5.
  if (data.size() % 2) c += '\0';
  return c;
}

std::string riff(const std::string& chunks) {
  // The RIFF size covers the "WEBP" tag as well as the chunks, hence the extra 4.
  return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}

// The VP8L chunk of a lossless encoding (everything after "RIFF size WEBP").
std::string losslessChunk(const Image& img) {
  uint8_t* out = nullptr;
  size_t size = WebPEncodeLosslessRGBA(img.Pixels.data(), static_cast<int>(img.Width), static_cast<int>(img.Height),
                                       static_cast<int>(img.Width * 4), &out);
  // The encoder returns 0 on failure. Anything shorter than the 12-byte file header could not be
  // cut below either.
  if (size < 12) fail("webp encode");
  std::string file(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  // What remains still has its own chunk header and padding, so callers append it as it is and
  // must not wrap it in riffChunk again.
  return file.substr(12);
}

bool hasAlpha(const Image& img) {
  // Starts at the first alpha byte and steps a whole pixel at a time.
  for (size_t i = 3; i < img.Pixels.size(); i += 4) {
    if (img.Pixels[i] != 255) return true;
  }
  return false;
}

}  // namespace

Image gradient(uint32_t w, uint32_t h) {
  Image img(w, h);
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      // Dividing by w - 1 makes the last column reach exactly 255: for w = 5 the reds are 0, 63,
      // 127, 191, 255. A width of 1 would divide by zero, so it gets 0.
      p[0] = static_cast<uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
      p[1] = static_cast<uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
      p[2] = static_cast<uint8_t>((x + y) % 256);
      p[3] = 255;
    }
  }
  return img;
}

Image quadrants(uint32_t w, uint32_t h) {
  Image img(w, h);
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      // With an odd size the middle column and row go to the right and bottom: a width of 5 gives
      // 2 columns left and 3 right. A width of 1 counts as right only.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      uint8_t* p = img.at(x, y);
      // Each channel is lit in its own quadrant and also in the bottom-right one, which is how
      // that one becomes white.
      p[0] = (!right && !bottom) || (right && bottom) ? 255 : 0;
      p[1] = (right && !bottom) || (right && bottom) ? 255 : 0;
      p[2] = (!right && bottom) || (right && bottom) ? 255 : 0;
      p[3] = 255;
    }
  }
  return img;
}

Image solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image img(w, h);
  for (size_t i = 0; i < img.Pixels.size(); i += 4) {
    img.Pixels[i] = r;
    img.Pixels[i + 1] = g;
    img.Pixels[i + 2] = b;
    img.Pixels[i + 3] = a;
  }
  return img;
}

// ---- EXIF blocks ----

std::string ExifBuilder::u16(uint16_t v) const {
  return big_ ? std::string{static_cast<char>(v >> 8), static_cast<char>(v & 255)} : le16(v);
}
std::string ExifBuilder::u32(uint32_t v) const { return big_ ? be32(v) : le32(v); }

std::vector<ExifBuilder::Entry>& ExifBuilder::dir(Dir d) {
  switch (d) {
    case Dir::Main:
      return main_;
    case Dir::Exif:
      return exif_;
    case Dir::GPS:
      return gps_;
    case Dir::Interop:
      return interop_;
  }
  return main_;
}

// Sets a lower bound, not an exact position: layout() moves further if earlier directories reach
// past it, and rounds odd offsets up. Asking for 1001 gives 1002 when nothing is in the way. An
// empty directory other than the main one stays left out regardless.
ExifBuilder& ExifBuilder::at(Dir d, uint32_t offset) {
  minAt_[static_cast<int>(d)] = offset;
  return *this;
}

ExifBuilder& ExifBuilder::tail(uint32_t bytes) {
  tail_ = bytes;
  return *this;
}

// All the typed adders end here. The count is written as given and is not compared with the size
// of the data.
ExifBuilder& ExifBuilder::raw(Dir d, uint16_t tag, Type type, uint32_t count, const std::string& data) {
  dir(d).push_back(Entry{tag, type, count, data});
  return *this;
}

ExifBuilder& ExifBuilder::text(Dir d, uint16_t tag, const std::string& raw) {
  // The terminating zero is part of the count, so "abc" has count 4 and still fits inside its
  // entry, while "abcd" has count 5 and is stored out of line.
  std::string data = raw + '\0';
  return this->raw(d, tag, ASCII, static_cast<uint32_t>(data.size()), data);
}

ExifBuilder& ExifBuilder::shorts(Dir d, uint16_t tag, const std::vector<uint16_t>& values) {
  std::string data;
  // Values are encoded right away, which works because the byte order is fixed in the constructor.
  for (uint16_t v : values) data += u16(v);
  return raw(d, tag, SHORT, static_cast<uint32_t>(values.size()), data);
}

ExifBuilder& ExifBuilder::longs(Dir d, uint16_t tag, const std::vector<uint32_t>& values) {
  std::string data;
  for (uint32_t v : values) data += u32(v);
  return raw(d, tag, LONG, static_cast<uint32_t>(values.size()), data);
}

ExifBuilder& ExifBuilder::rationals(Dir d, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
  std::string data;
  for (auto [n, den] : values) data += u32(n) + u32(den);
  return raw(d, tag, RATIONAL, static_cast<uint32_t>(values.size()), data);
}

ExifBuilder& ExifBuilder::srationals(Dir d, uint16_t tag, const std::vector<std::pair<int32_t, int32_t>>& values) {
  std::string data;
  // The cast keeps the two's complement bits, so -1 is stored as 0xffffffff.
  for (auto [n, den] : values) data += u32(static_cast<uint32_t>(n)) + u32(static_cast<uint32_t>(den));
  return raw(d, tag, SRATIONAL, static_cast<uint32_t>(values.size()), data);
}

// Works out where each directory goes in two steps: positions first, then the pointer values that
// depend on them. Example: a main directory with one short plus the GPS pointer starts at 8 and
// takes 2 + 24 + 4 = 30 bytes, so GPS starts at 38; with a single rational its entries end at 56,
// where the 8-byte value follows.
std::vector<std::vector<ExifBuilder::Entry>> ExifBuilder::layout(std::vector<uint32_t>& at) const {
  // Works on copies, so pointer entries never get into the builder's own lists and build() or
  // offsetOf() can be called repeatedly.
  std::vector<std::vector<Entry>> dirs = {main_, exif_, gps_, interop_};
  // Pointer entries to the sub-directories; their values are filled in below.
  if (!interop_.empty()) dirs[1].push_back(Entry{0xa005, LONG, 1, u32(0)});
  // Must come after the interoperability pointer was added: that pointer alone makes the EXIF
  // directory non-empty, and it then needs a pointer from the main one.
  if (!dirs[1].empty()) dirs[0].push_back(Entry{0x8769, LONG, 1, u32(0)});
  if (!gps_.empty()) dirs[0].push_back(Entry{0x8825, LONG, 1, u32(0)});
  at.assign(4, 0);
  // The 8-byte header comes first. No directory can therefore start at 0, which leaves 0 free to
  // mean "left out".
  uint32_t pos = 8;
  for (size_t i = 0; i < dirs.size(); i++) {
    // The main directory is written even when empty, because the header has to point at one.
    if (dirs[i].empty() && i != 0) continue;
    pos = std::max(pos, minAt_[i]);
    pos += pos & 1;
    at[i] = pos;
    // A 2-byte entry count, 12 bytes per entry and the 4-byte offset of the next directory.
    pos += static_cast<uint32_t>(2 + 12 * dirs[i].size() + 4);
    for (const Entry& e : dirs[i]) {
      // Has to match the rule in build(): up to 4 bytes stay inside the entry, longer values
      // follow the directory, padded to an even size.
      if (e.data.size() > 4) pos += static_cast<uint32_t>(e.data.size() + (e.data.size() & 1));
    }
  }
  // The placeholders were already 4 bytes long, so filling them in moves nothing. Matching is by
  // tag, so an entry a caller added under one of these tags is overwritten too.
  for (Entry& e : dirs[0]) {
    if (e.tag == 0x8769) e.data = u32(at[1]);
    if (e.tag == 0x8825) e.data = u32(at[2]);
  }
  for (Entry& e : dirs[1]) {
    if (e.tag == 0xa005) e.data = u32(at[3]);
  }
  return dirs;
}

// Reflects the entries added so far; adding more afterwards can move the directory.
uint32_t ExifBuilder::offsetOf(Dir d) const {
  std::vector<uint32_t> at;
  layout(at);
  return at[static_cast<size_t>(d)];
}

std::string ExifBuilder::build() const {
  std::vector<uint32_t> at;
  const std::vector<std::vector<Entry>> dirs = layout(at);
  // The explicit lengths are needed because both signatures contain a zero byte, which would
  // otherwise end or shorten the string.
  std::string out = big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  out += u32(at[0]);
  for (size_t i = 0; i < dirs.size(); i++) {
    if (at[i] == 0) continue;
    // Fills any gap left by at() or by alignment with zeros. It only ever grows the string, since
    // layout() counted the same sizes that are written here.
    out.resize(at[i], '\0');
    // Offsets count from the start of the block, not from the directory, so they stay valid
    // wherever a container places the block.
    uint32_t dataAt = static_cast<uint32_t>(at[i] + 2 + 12 * dirs[i].size() + 4);
    std::string data;
    out += u16(static_cast<uint16_t>(dirs[i].size()));
    for (const Entry& e : dirs[i]) {
      out += u16(e.tag) + u16(e.type) + u32(e.count);
      if (e.data.size() <= 4) {
        // Short values sit at the start of the 4-byte field in both byte orders, with zeros after
        // them.
        out += e.data + std::string(4 - e.data.size(), '\0');
      } else {
        out += u32(dataAt + static_cast<uint32_t>(data.size()));
        data += e.data;
        if (data.size() % 2) data += '\0';
      }
    }
    // A next-directory offset of zero ends the chain; the other directories are reached only
    // through their pointer entries.
    out += u32(0);
    out += data;
  }
  out.append(tail_, '\0');
  return out;
}

// ---- JPEG ----

std::string jpeg(const Image& img, const JPEGOptions& opts) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = 0;
  if (opts.Gray) {
    std::vector<uint8_t> luma(static_cast<size_t>(img.Width) * img.Height);
    // Takes the red channel as the luminance instead of mixing the three, so gray input should
    // have equal channels to keep its look.
    for (size_t i = 0; i < luma.size(); i++) luma[i] = img.Pixels[i * 4];
    rc = tjCompress2(tj, luma.data(), static_cast<int>(img.Width), static_cast<int>(img.Width),
                     static_cast<int>(img.Height), TJPF_GRAY, &out, &size, TJSAMP_GRAY, opts.Quality, 0);
  } else {
    // 4:4:4 sampling keeps colour at full resolution, so sharp colour edges are not smeared by
    // chroma subsampling.
    rc = tjCompress2(tj, img.Pixels.data(), static_cast<int>(img.Width), static_cast<int>(img.Width * 4),
                     static_cast<int>(img.Height), TJPF_RGBA, &out, &size, TJSAMP_444, opts.Quality, 0);
  }
  // The bytes are copied before the library's buffer is freed, and the failure is raised only
  // after both resources are released.
  std::string file = rc == 0 ? std::string(reinterpret_cast<const char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) fail("jpeg encode");
  std::string segments;
  // The length of 41 is 29 bytes of identifier, including its zero, plus 12 of XML; without it the
  // string would stop at the zero.
  if (opts.XMPFirst) segments += jpegSegment(0xe1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  if (!opts.Exif.empty()) {
    const std::string app1 = jpegSegment(0xe1, std::string("Exif\0\0", 6) + opts.Exif);
    if (opts.ExifAfterScan) {
      file.insert(file.size() - 2, app1);  // just before the end-of-image marker
    } else {
      segments += app1;
    }
  }
  // Goes right after the two-byte start-of-image marker, ahead of the segments the encoder wrote.
  // With no segments this inserts nothing.
  file.insert(2, segments);
  return file;
}

std::string grayJPEG(uint32_t w, uint32_t h, uint8_t value) {
  std::vector<uint8_t> luma(static_cast<size_t>(w) * h, value);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, luma.data(), static_cast<int>(w), static_cast<int>(w), static_cast<int>(h), TJPF_GRAY, &out,
                       &size, TJSAMP_GRAY, 75, 0);
  std::string file = rc == 0 ? std::string(reinterpret_cast<const char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) fail("gray jpeg encode");
  return file;
}

std::string jpegClaiming(uint32_t w, uint32_t h) {
  std::string f = grayJPEG(8, 8);
  // From the marker the layout is 2 bytes of marker, 2 of length, 1 of precision, then height and
  // width, each big-endian with height first. Only 16 bits fit, so 70000 would be written as 4464.
  const size_t sof = f.find("\xff\xc0");
  f[sof + 5] = static_cast<char>(h >> 8);
  f[sof + 6] = static_cast<char>(h & 255);
  f[sof + 7] = static_cast<char>(w >> 8);
  f[sof + 8] = static_cast<char>(w & 255);
  return f;
}

// ---- PNG ----

std::string png(const Image& img, const std::string& exif, bool afterData) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = img.Width;
  ihdr.height = img.Height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  int rc = spng_encode_image(ctx, img.Pixels.data(), img.Pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  // The buffer now belongs to the caller and was allocated with malloc, hence std::free, which
  // accepts the null of a failed encode.
  void* buf = rc == 0 ? spng_get_png_buffer(ctx, &len, &err) : nullptr;
  std::string file = buf ? std::string(static_cast<const char*>(buf), len) : std::string();
  std::free(buf);
  spng_ctx_free(ctx);
  if (file.empty()) fail("png encode");
  if (!exif.empty()) {
    const std::string chunk = pngChunk("eXIf", exif);
    // The 33 bytes are the 8-byte signature plus the IHDR chunk of 4 + 4 + 13 + 4; the 12 are the
    // empty IEND chunk.
    file.insert(afterData ? file.size() - 12 : 33, chunk);  // before IEND, or right after IHDR
  }
  return file;
}

// An empty IEND closes the file as well, so it is 8 + 25 + 12 = 45 bytes long with no image data
// between.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IEND", "");
}

// ---- GIF ----

namespace {

// Receives the encoder's output through the string passed to EGifOpen; returning n reports that
// all bytes were taken.
int gifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}

}  // namespace

// Builds one palette shared by all frames, then writes each frame with indices into it. Only alpha
// 0 counts as transparent; partly transparent pixels are stored as opaque.
std::string gif(const std::vector<Image>& frames, bool interlaced) {
  if (frames.empty()) fail("gif without frames");
  const uint32_t w = frames[0].Width, h = frames[0].Height;
  std::map<uint32_t, int> index;  // RGB -> palette index; 0 is transparent
  std::vector<GifColorType> colors(256, GifColorType{0, 0, 0});
  for (const Image& f : frames) {
    for (size_t i = 0; i < f.Pixels.size(); i += 4) {
      if (f.Pixels[i + 3] == 0) continue;
      const uint32_t key = f.Pixels[i] << 16 | f.Pixels[i + 1] << 8 | f.Pixels[i + 2];
      if (index.count(key)) continue;
      // Numbering starts at 1 because 0 is reserved for transparency, which leaves room for 255
      // distinct colours over all frames together.
      const int n = static_cast<int>(index.size()) + 1;
      if (n > 255) fail("too many gif colours");
      index[key] = n;
      colors[n] = GifColorType{f.Pixels[i], f.Pixels[i + 1], f.Pixels[i + 2]};
    }
  }
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &err);
  EGifSetGifVersion(g, true);
  ColorMapObject* map = GifMakeMapObject(256, colors.data());
  EGifPutScreenDesc(g, static_cast<int>(w), static_cast<int>(h), 8, 0, map);
  for (const Image& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 0;
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(g, 0, 0, static_cast<int>(w), static_cast<int>(h), interlaced, nullptr);
    std::vector<uint32_t> order;
    if (interlaced) {
      // The library writes lines in the order it gets them, so the four interlace passes are
      // arranged here. For a height of 10 that gives rows 0, 8, then 4, then 2, 6, then 1, 3, 5,
      // 7, 9.
      for (uint32_t start : {0u, 4u, 2u, 1u}) {
        const uint32_t step = start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2;
        for (uint32_t y = start; y < h; y += step) order.push_back(y);
      }
    } else {
      for (uint32_t y = 0; y < h; y++) order.push_back(y);
    }
    std::vector<GifPixelType> line(w);
    for (uint32_t y : order) {
      for (uint32_t x = 0; x < w; x++) {
        const uint8_t* p = f.at(x, y);
        // The lookup finds an entry because the first loop registered every opaque colour with the
        // same key formula.
        line[x] = p[3] == 0 ? 0 : static_cast<GifPixelType>(index[p[0] << 16 | p[1] << 8 | p[2]]);
      }
      if (EGifPutLine(g, line.data(), static_cast<int>(w)) == GIF_ERROR) fail("gif line");
    }
  }
  // Closing writes the trailer, so the string is complete only after this call.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

std::string gifHeaderOnly(uint32_t w, uint32_t h) {
  // The zero flags byte declares no global colour table, so the image descriptor follows the
  // screen descriptor directly.
  std::string s = "GIF89a" + le16(w) + le16(h) + std::string("\0\0\0", 3);
  s += ',' + le16(0) + le16(0) + le16(w) + le16(h) + std::string(1, '\0');
  s += '\x08';  // LZW minimum code size, then nothing
  return s;
}

// ---- BMP ----

std::string bmp(const Image& img, BMPKind kind) {
  const uint32_t w = img.Width, h = img.Height;
  std::string info, palette, pixels;
  uint16_t bpp = 24;
  uint32_t compression = 0;
  bool topDown = kind == BMPKind::RGB24TopDown;
  std::map<uint32_t, uint8_t> index;
  auto key = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = img.at(x, y);
    return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
  };
  if (kind == BMPKind::Palette8 || kind == BMPKind::Palette1 || kind == BMPKind::RLE8) {
    for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
        if (!index.count(key(x, y))) {
          // Read before the insertion, since the new map entry would already count. With more than
          // 256 colours the number wraps, but the map still counts them all and the check below
          // throws.
          const auto n = static_cast<uint8_t>(index.size());
          index[key(x, y)] = n;
          palette += std::string{static_cast<char>(key(x, y) & 255), static_cast<char>((key(x, y) >> 8) & 255),
                                 static_cast<char>(key(x, y) >> 16), '\0'};
        }
      }
    }
    bpp = kind == BMPKind::Palette1 ? 1 : 8;
    if (index.size() > (1u << bpp)) fail("too many bmp colours");
    if (kind == BMPKind::RLE8) compression = 1;
  }
  if (kind == BMPKind::BGRA32Fields) bpp = 32, compression = 3;
  if (kind == BMPKind::RGB565) bpp = 16, compression = 3;
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits need 15 bytes and take 16.
  const uint32_t stride = (w * bpp + 31) / 32 * 4;
  for (uint32_t r = 0; r < h; r++) {
    // BMP rows run from the bottom up unless the height is negative, so the first row written is
    // normally the last of the image.
    const uint32_t y = topDown ? r : h - 1 - r;
    if (kind == BMPKind::RLE8) {
      for (uint32_t x = 0; x < w;) {
        // Each run becomes a count and a palette index. A count fits one byte, so 300 equal pixels
        // become runs of 255 and 45; it is never 0, which would introduce an escape code.
        uint32_t run = 1;
        while (x + run < w && run < 255 && key(x + run, y) == key(x, y)) run++;
        pixels += static_cast<char>(run);
        pixels += static_cast<char>(index[key(x, y)]);
        x += run;
      }
      // Zero, zero marks the end of a line; the zero, one added after the last row marks the end
      // of the bitmap.
      pixels += std::string("\0\0", 2);
      continue;
    }
    std::string row(stride, '\0');
    for (uint32_t x = 0; x < w; x++) {
      const uint8_t* p = img.at(x, y);
      switch (kind) {
        case BMPKind::RGB24:
        case BMPKind::RGB24TopDown:
          row[3 * x] = static_cast<char>(p[2]);
          row[3 * x + 1] = static_cast<char>(p[1]);
          row[3 * x + 2] = static_cast<char>(p[0]);
          break;
        case BMPKind::BGRA32Fields:
          // Written little-endian, the bytes come out as blue, green, red, alpha, in agreement
          // with the masks placed in the header.
          row.replace(4 * x, 4, le32(static_cast<uint32_t>(p[3] << 24 | p[0] << 16 | p[1] << 8 | p[2])));
          break;
        case BMPKind::RGB565:
          // Drops the low bits of each channel: (255, 128, 8) becomes 31, 32 and 1, packed as
          // 0xfc01.
          row.replace(2 * x, 2, le16(static_cast<uint32_t>((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3)));
          break;
        case BMPKind::Palette8:
          row[x] = static_cast<char>(index[key(x, y)]);
          break;
        case BMPKind::Palette1:
          // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
          if (index[key(x, y)]) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
          break;
        case BMPKind::RLE8:
          break;
      }
    }
    pixels += row;
  }
  if (kind == BMPKind::RLE8) pixels += std::string("\0\1", 2);
  const int32_t height = topDown ? -static_cast<int32_t>(h) : static_cast<int32_t>(h);
  const uint32_t infoSize = kind == BMPKind::BGRA32Fields ? 108 : 40;
  info = le32(infoSize) + le32(w) + le32(static_cast<uint32_t>(height)) + le16(1) + le16(bpp) + le32(compression) +
         le32(static_cast<uint32_t>(pixels.size())) + le32(2835) + le32(2835) +
         le32(static_cast<uint32_t>(index.size())) + le32(0);
  if (kind == BMPKind::BGRA32Fields) {
    info += le32(0x00ff0000) + le32(0x0000ff00) + le32(0x000000ff) + le32(0xff000000);
    // The 108-byte header holds the masks itself and is zero-filled to its full size. With the
    // 40-byte header of RGB565 they follow as 12 separate bytes, which the pixel offset includes.
    info += std::string(infoSize - info.size(), '\0');
  }
  if (kind == BMPKind::RGB565) info += le32(0xf800) + le32(0x07e0) + le32(0x001f);
  const uint32_t offset = static_cast<uint32_t>(14 + info.size() + palette.size());
  return "BM" + le32(static_cast<uint32_t>(offset + pixels.size())) + le32(0) + le32(offset) + info + palette + pixels;
}

std::string bmpHeaderOnly(uint32_t w, uint32_t h) {
  std::string info = le32(40) + le32(w) + le32(h) + le16(1) + le16(24) + le32(0) + le32(0) + le32(2835) + le32(2835) +
                     le32(0) + le32(0);
  // File size and pixel offset are both 54, the 14-byte file header plus the 40-byte info header.
  return "BM" + le32(54) + le32(0) + le32(54) + info;
}

// ---- TIFF ----

namespace {

// An in-memory file for libtiff. The position is separate from the size because the library seeks
// back to fill in offsets it learns later.
struct Sink {
  std::string data;
  uint64_t pos = 0;
};

tmsize_t sinkRead(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  const uint64_t k =
      s->pos >= s->data.size() ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t sinkWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  // Grows only when the write passes the end, so rewriting earlier bytes keeps what follows. After
  // a seek beyond the end, the gap is filled with zeros.
  if (s->data.size() < s->pos + static_cast<uint64_t>(n)) s->data.resize(s->pos + static_cast<uint64_t>(n));
  std::memcpy(s->data.data() + s->pos, buf, static_cast<size_t>(n));
  s->pos += static_cast<uint64_t>(n);
  return n;
}
toff_t sinkSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Sink*>(h);
  // The offset is unsigned, but a negative one wraps and the addition wraps back to the right
  // position.
  s->pos = (whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->data.size() : 0) + off;
  return s->pos;
}
// Nothing to release: the Sink is a local variable of tiff() and is read after closing.
int sinkClose(thandle_t) { return 0; }
toff_t sinkSize(thandle_t h) { return static_cast<Sink*>(h)->data.size(); }

}  // namespace

std::string tiff(const Image& img, uint16_t orientation, const std::string& make, bool bigEndian) {
  Sink sink;
  // In libtiff modes "b" selects big-endian and "l" little-endian output; "b" does not mean binary
  // here.
  TIFF* t = TIFFClientOpen("fixture", bigEndian ? "wb" : "wl", &sink, sinkRead, sinkWrite, sinkSeek, sinkClose,
                           sinkSize, nullptr, nullptr);
  if (!t) fail("tiff open");
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.Width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.Height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // One strip holds the whole image.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, img.Height);
  if (orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  if (!make.empty()) TIFFSetField(t, TIFFTAG_MAKE, make.c_str());
  std::vector<uint8_t> row(static_cast<size_t>(img.Width) * 4);
  for (uint32_t y = 0; y < img.Height; y++) {
    // Copied because TIFFWriteScanline takes a writable buffer, while the image is const.
    std::memcpy(row.data(), img.row(y), row.size());
    if (TIFFWriteScanline(t, row.data(), y, 0) != 1) fail("tiff row");
  }
  // Closing writes the directory, so the data is only complete afterwards.
  TIFFClose(t);
  return sink.data;
}

// ---- WebP ----

std::string webp(const Image& img, const std::string& exif, bool exifPrefix) {
  const std::string image = losslessChunk(img);
  if (exif.empty()) return riff(image);
  // The header flags must agree with the content: 0x08 announces the EXIF chunk and 0x10 alpha, so
  // an image with both gets 0x18.
  const uint8_t flags = static_cast<uint8_t>(0x08 | (hasAlpha(img) ? 0x10 : 0));
  const std::string vp8x =
      std::string(1, static_cast<char>(flags)) + std::string(3, '\0') + le24(img.Width - 1) + le24(img.Height - 1);
  const std::string block = exifPrefix ? std::string("Exif\0\0", 6) + exif : exif;
  return riff(riffChunk("VP8X", vp8x) + image + riffChunk("EXIF", block));
}

std::string animatedWebP(const std::vector<Image>& frames) {
  // An empty list throws std::out_of_range here.
  const uint32_t w = frames.at(0).Width, h = frames.at(0).Height;
  // 0x12 combines the animation flag 0x02 with the alpha flag 0x10.
  std::string chunks = riffChunk("VP8X", std::string("\x12\0\0\0", 4) + le24(w - 1) + le24(h - 1));
  // A loop count of 0 repeats without end.
  chunks += riffChunk("ANIM", le32(0) + le16(0));
  for (const Image& f : frames) {
    // Frame at (0, 0), 100 ms, no blending with the previous frame.
    std::string anmf = le24(0) + le24(0) + le24(f.Width - 1) + le24(f.Height - 1) + le24(100) + std::string(1, '\x02');
    chunks += riffChunk("ANMF", anmf + losslessChunk(f));
  }
  return riff(chunks);
}

std::string webpHeaderOnly(uint32_t w, uint32_t h) {
  // Sets the animation flag, although no frames follow.
  return riff(riffChunk("VP8X", std::string("\x02\0\0\0", 4) + le24(w - 1) + le24(h - 1)));
}

// ---- HEIF ----

bool heifEncoderAvailable() {
  // Initialising first lets libheif load encoders supplied as plugins before the query.
  heif_init(nullptr);
  return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

namespace {

heif_error heifWrite(heif_context*, const void* data, size_t size, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

std::string heif(const Image& img, const std::string& exif) {
  heif_init(nullptr);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code != heif_error_Ok) fail("heif encoder");
  heif_encoder_set_lossy_quality(enc, 90);
  heif_image* im = nullptr;
  // The image has no alpha plane: only the first three bytes of each pixel are copied, and
  // transparency is lost.
  heif_image_create(static_cast<int>(img.Width), static_cast<int>(img.Height), heif_colorspace_RGB,
                    heif_chroma_interleaved_RGB, &im);
  heif_image_add_plane(im, heif_channel_interleaved, static_cast<int>(img.Width), static_cast<int>(img.Height), 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(im, heif_channel_interleaved, &stride);
  // Rows are addressed through the stride the library reports, which may be larger than 3 bytes
  // times the width.
  for (uint32_t y = 0; y < img.Height; y++) {
    for (uint32_t x = 0; x < img.Width; x++)
      std::memcpy(plane + static_cast<size_t>(y) * stride + 3 * x, img.at(x, y), 3);
  }
  heif_image_handle* handle = nullptr;
  // Encoding yields the handle to which the EXIF block is attached, so it comes before that step,
  // and both come before the file is written.
  if (heif_context_encode_image(ctx, im, enc, nullptr, &handle).code != heif_error_Ok) fail("heif encode");
  if (!exif.empty() &&
      heif_context_add_exif_metadata(ctx, handle, exif.data(), static_cast<int>(exif.size())).code != heif_error_Ok) {
    fail("heif exif");
  }
  std::string out;
  // The 1 is the version of the writer structure; the string passed as user data reaches
  // heifWrite.
  heif_writer writer{1, heifWrite};
  if (heif_context_write(ctx, &writer, &out).code != heif_error_Ok) fail("heif write");
  heif_image_handle_release(handle);
  heif_image_release(im);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  // Replaces an existing file. Binary mode keeps line-feed bytes unchanged on platforms that
  // translate them, and a failed open is caught by the check after the write.
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) fail("write " + path);
}

}  // namespace ondalux::media::fixtures

// The HEVC encoder behind libheif keeps a few process-wide buffers it never frees; they are
// not ours to release, so the leak checker of sanitizer builds is told to ignore them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
