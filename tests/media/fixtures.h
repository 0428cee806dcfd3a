#pragma once
// Small image files written by the tests themselves: every format the decoder reads, with
// EXIF blocks holding chosen tags placed where each container keeps them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/image.h"

namespace ondalux::media::fixtures {

/// A W x H opaque image whose colour changes with position (red with x, green with y).
Image gradient(uint32_t w, uint32_t h);
/// Four flat quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
Image quadrants(uint32_t w, uint32_t h);
/// Every pixel the same.
Image solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

/// Writes an EXIF (TIFF-structured) block entry by entry.
class ExifBuilder {
public:
  enum class Dir { Main, Exif, GPS, Interop };
  enum Type : uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    SBYTE = 6,
    UNDEFINED = 7,
    SSHORT = 8,
    SLONG = 9,
    SRATIONAL = 10,
    FLOAT = 11,
    DOUBLE = 12
  };

  explicit ExifBuilder(bool bigEndian = false) : big_(bigEndian) {}

  /// ASCII text stored exactly as given plus one terminating zero byte.
  ExifBuilder& text(Dir dir, uint16_t tag, const std::string& raw);
  ExifBuilder& shorts(Dir dir, uint16_t tag, const std::vector<uint16_t>& values);
  ExifBuilder& longs(Dir dir, uint16_t tag, const std::vector<uint32_t>& values);
  ExifBuilder& rationals(Dir dir, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values);
  ExifBuilder& srationals(Dir dir, uint16_t tag, const std::vector<std::pair<int32_t, int32_t>>& values);
  /// Any type with its values already in this block's byte order.
  ExifBuilder& raw(Dir dir, uint16_t tag, Type type, uint32_t count, const std::string& data);

  /// Puts directory DIR (with its out-of-line values right after it) no earlier than OFFSET.
  ExifBuilder& at(Dir dir, uint32_t offset);
  /// BYTES zero bytes after everything else, as pixel data after the directories would be.
  ExifBuilder& tail(uint32_t bytes);

  /// The block: "II*\0" or "MM\0*", then the main, EXIF, GPS and interoperability directories
  /// in that order, each followed by its out-of-line values. The EXIF directory points to the
  /// interoperability one.
  std::string build() const;
  /// Where build() puts DIR, or 0 when it is left out.
  uint32_t offsetOf(Dir dir) const;

private:
  struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::string data;
  };
  std::string u16(uint16_t v) const;
  std::string u32(uint32_t v) const;
  std::vector<Entry>& dir(Dir d);
  // The four directories as written, pointer entries included, and where each starts.
  std::vector<std::vector<Entry>> layout(std::vector<uint32_t>& at) const;

  bool big_;
  std::vector<Entry> main_, exif_, gps_, interop_;
  uint32_t minAt_[4] = {8, 0, 0, 0};
  uint32_t tail_ = 0;
};

struct JPEGOptions {
  int Quality = 92;
  std::string Exif;       // TIFF block for an APP1 "Exif" segment; none when empty
  bool XMPFirst = false;  // an XMP APP1 segment before the Exif one
  bool ExifAfterScan = false;
  bool Gray = false;
};
std::string jpeg(const Image& img, const JPEGOptions& opts = {});
/// A grey JPEG straight from a luminance value, cheap even at tens of megapixels.
std::string grayJPEG(uint32_t w, uint32_t h, uint8_t value = 128);
/// A small grey JPEG whose frame header claims W x H (its data is for 8 x 8).
std::string jpegClaiming(uint32_t w, uint32_t h);

/// RGBA PNG; EXIF goes into an eXIf chunk after the header or, when AFTER_DATA, before IEND.
std::string png(const Image& img, const std::string& exif = {}, bool afterData = false);
/// Signature and IHDR only, claiming W x H.
std::string pngHeaderOnly(uint32_t w, uint32_t h);

/// A GIF of the frames (all the size of the first); fully transparent pixels use a
/// transparent palette entry.
std::string gif(const std::vector<Image>& frames, bool interlaced = false);
/// Header and screen descriptor claiming W x H, and one image descriptor of that size.
std::string gifHeaderOnly(uint32_t w, uint32_t h);

enum class BMPKind { RGB24, RGB24TopDown, BGRA32Fields, RGB565, Palette8, Palette1, RLE8 };
/// A BMP of IMG (colours must fit the kind: at most 256 for palettes, 2 for Palette1).
std::string bmp(const Image& img, BMPKind kind);
/// File and info headers claiming W x H at 24 bits, with no pixel data.
std::string bmpHeaderOnly(uint32_t w, uint32_t h);

/// An 8-bit RGBA TIFF through libtiff, which writes its directory after the pixels;
/// ORIENTATION and MAKE are written as tags when set.
std::string tiff(const Image& img, uint16_t orientation = 0, const std::string& make = {}, bool bigEndian = false);

/// Lossless WebP; with EXIF an extended file whose EXIF chunk carries the block, with or
/// without the "Exif\0\0" prefix.
std::string webp(const Image& img, const std::string& exif = {}, bool exifPrefix = false);
/// An animated WebP with one lossless frame per image.
std::string animatedWebP(const std::vector<Image>& frames);
/// A VP8X header claiming a W x H canvas, with no image data.
std::string webpHeaderOnly(uint32_t w, uint32_t h);

/// Whether libheif on this machine can write HEVC-coded HEIF.
bool heifEncoderAvailable();
/// A HEIF file of IMG through libheif, with the EXIF block attached to the image when given.
std::string heif(const Image& img, const std::string& exif = {});

/// Writes BYTES into a new file at PATH.
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace ondalux::media::fixtures
