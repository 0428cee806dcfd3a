#pragma once
// The per-format decoders behind Decode. Each reads its header first so the pixel limit is
// enforced before any pixel is decoded, and reports every problem as an exception (never an
// abort, a print or a longjmp across our frames).

#include <cstdint>
#include <memory>
#include <string_view>

#include "media/formats.h"
#include "media/image.h"

namespace ondalux::media {

/// The format chosen for a file: by its name's extension for the formats whose extension
/// decides (media/formats.h), else by the content's signature; nullptr when nothing matches.
const PhotoFormat* chooseFormat(std::string_view bytes, std::string_view name);

class RowGate;

/// A decoder that can write its full-size image straight into a buffer of the caller's and
/// tell, while it works, which rows are finished.
class StreamingDecoder {
public:
  virtual ~StreamingDecoder() = default;
  /// Decodes at full scale into IMG, which must be header()'s size, advancing GATE as rows are
  /// complete. Throws the decoder's failure (GATE is left as it is).
  virtual void decodeInto(Image& img, RowGate& gate) = 0;
};

class Decoder {
public:
  virtual ~Decoder() = default;
  /// Parses the header; sets width and height (the size decode() will produce at full scale).
  virtual void header(uint32_t& width, uint32_t& height) = 0;
  /// Decodes the pixels. SIDE, when not 0, allows a smaller image whose longer edge is still at
  /// least 2 * SIDE (only decoders that can scale cheaply use it).
  virtual Image decode(uint32_t side) = 0;
  /// True when the decoder already turned the image upright (EXIF orientation must not be applied).
  virtual bool appliesOrientation() const { return false; }
  /// The streaming side of this decoder, or nullptr when it only decodes whole images.
  virtual StreamingDecoder* streaming() { return nullptr; }
};

std::unique_ptr<Decoder> makeJPEGDecoder(std::string_view bytes);
std::unique_ptr<Decoder> makePNGDecoder(std::string_view bytes);
std::unique_ptr<Decoder> makeGIFDecoder(std::string_view bytes);
std::unique_ptr<Decoder> makeBMPDecoder(std::string_view bytes);
std::unique_ptr<Decoder> makeTIFFDecoder(std::string_view bytes);
std::unique_ptr<Decoder> makeWebPDecoder(std::string_view bytes);
std::unique_ptr<Decoder> makeHEIFDecoder(std::string_view bytes);

/// Turns premultiplied colour back into straight colour.
void unpremultiplyInPlace(Image& img);

/// Throws "invalid image or metadata", for a failure no decoder explains.
[[noreturn]] void invalidImage();

/// Throws the decoder's own failure: "invalid FORMAT image: CAUSE", or without CAUSE when the
/// library gave none, so that a damaged file reads differently from a file of another kind.
[[noreturn]] void invalidImage(std::string_view format, std::string_view cause = {});

/// Throws "image exceeds the 48 MP decode limit" unless both sides are at least 1 and
/// WIDTH <= 48,000,000 / HEIGHT.
void checkPixelLimit(uint64_t width, uint64_t height);

}  // namespace ondalux::media
