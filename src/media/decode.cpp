// Choosing a decoder, enforcing the pixel limit before decoding, turning the result upright and
// attaching the metadata. A decoder's failure leaves this file with the decoder's own message;
// anything else a library throws becomes the one generic message.

#include <algorithm>
#include <new>
#include <string>

#include "common/parallel.h"
#include "common/util.h"
#include "media/bytes.h"
#include "media/codecs.h"
#include "media/media.h"
#include "media/orient.h"
#include "media/preview_rows.h"
#include "media/row_gate.h"

namespace ondalux::media {

namespace {

constexpr const char* kInvalid = "invalid image or metadata";
constexpr const char* kTooLarge = "image exceeds the 48 MP decode limit";
constexpr const char* kUnknownFormat = "not an image in a supported format";

// Thrown only for the pixel limit, so it is told apart from every other failure.
class LimitError : public common::Error {
public:
  LimitError() : common::Error(kTooLarge) {}
};

// Runs F, letting the pixel limit and the decoders' own messages through and turning every
// other failure (an allocation failure, an exception out of a library) into the generic one.
template <class F>
auto decoding(F&& f) {
  try {
    return f();
  } catch (const common::Error&) {
    throw;
  } catch (...) {
    throw common::Error(kInvalid);
  }
}

struct Opened {
  std::unique_ptr<Decoder> decoder;
  uint32_t width = 0;  // as stored, before turning upright
  uint32_t height = 0;
};

Opened open(std::string_view data, std::string_view name) {
  const PhotoFormat* format = chooseFormat(data, name);
  if (!format) throw common::Error(kUnknownFormat);
  Opened o;
  o.decoder = format->Decoder(data);
  o.decoder->header(o.width, o.height);
  checkPixelLimit(o.width, o.height);
  return o;
}

// The full upright size, also when a reduced scale was decoded (SIDE not 0).
void setSize(Decoded& out, const Opened& o, uint32_t side) {
  const bool swap =
      !o.decoder->appliesOrientation() && (out.Metadata.Orientation >= 5 && out.Metadata.Orientation <= 8);
  out.Metadata.Width = swap ? o.height : o.width;
  out.Metadata.Height = swap ? o.width : o.height;
  if (side == 0) {
    out.Metadata.Width = out.Image.Width;
    out.Metadata.Height = out.Image.Height;
  }
}

// The pixels of an opened file, upright, with its METADATA.
Decoded decodeOpened(const Opened& o, uint32_t side, Metadata metadata) {
  Decoded out;
  out.Image = o.decoder->decode(side);
  if (out.Image.empty() || out.Image.Pixels.size() != Image::byteSize(out.Image.Width, out.Image.Height)) {
    invalidImage();
  }
  out.Metadata = std::move(metadata);
  if (!o.decoder->appliesOrientation()) out.Image = oriented(std::move(out.Image), out.Metadata.Orientation);
  setSize(out, o, side);
  return out;
}

Decoded decodeWith(std::string_view data, std::string_view name, uint32_t side) {
  return decoding([&] {
    Opened o = open(data, name);
    return decodeOpened(o, side, readMetadata(data));
  });
}

}  // namespace

void invalidImage() { throw common::Error(kInvalid); }

void invalidImage(std::string_view format, std::string_view cause) {
  std::string message = "invalid " + std::string(format) + " image";
  if (!cause.empty()) message += ": " + std::string(cause);
  throw common::Error(message);
}

void checkPixelLimit(uint64_t width, uint64_t height) {
  if (width < 1 || height < 1 || width > static_cast<uint64_t>(kMaxPixels) / height) throw LimitError();
}

void unpremultiplyInPlace(Image& img) {
  uint8_t* p = img.Pixels.data();
  for (size_t i = 0; i < img.Pixels.size(); i += 4) {
    const unsigned a = p[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; c++) p[i + c] = static_cast<uint8_t>(std::min(255u, (p[i + c] * 255u + a / 2) / a));
  }
}

const PhotoFormat* chooseFormat(std::string_view bytes, std::string_view name) {
  const PhotoFormat* named = formatByExtension(name);
  if (named && named->ByExtension) return named;
  for (const auto& format : photoFormats())
    if (format.Signature(bytes)) return &format;
  return nullptr;
}

Decoded Decode(std::string_view bytes, std::string_view name) { return decodeWith(bytes, name, 0); }

Decoded DecodeForPreview(std::string_view bytes, std::string_view name, uint32_t side) {
  return decodeWith(bytes, name, side);
}

DecodedPreview DecodeWithPreview(std::string_view bytes, std::string_view name, uint32_t side) {
  Opened o;
  Decoded out;
  StreamingDecoder* streaming = decoding([&] {
    o = open(bytes, name);
    out.Metadata = readMetadata(bytes);
    const bool turns = !o.decoder->appliesOrientation() && changesImage(out.Metadata.Orientation);
    return turns || side == 0 ? nullptr : o.decoder->streaming();
  });
  // Otherwise the two steps one after the other, on the file as already opened.
  auto oneAfterTheOther = [&] {
    DecodedPreview whole{decoding([&] { return decodeOpened(o, 0, std::move(out.Metadata)); }), {}};
    whole.Preview = Preview(whole.Decoded.Image, side);
    return whole;
  };
  if (!streaming) return oneAfterTheOther();

  out.Image = decoding([&] { return Image::unfaulted(o.width, o.height); });
  RowGate gate(o.height);
  std::string preview;
  common::Background previewer([&] { preview = renderPreview(out.Image, side, &gate); });
  if (!previewer.started()) {
    out.Image = Image();
    return oneAfterTheOther();
  }
  try {
    decoding([&] {
      FaultAhead ahead(out.Image.Pixels.data(), out.Image.Pixels.size());
      streaming->decodeInto(out.Image, gate);
      return 0;
    });
  } catch (...) {
    gate.fail();  // the previewer stops waiting for rows; its destructor waits for it
    throw;
  }
  previewer.join();
  setSize(out, o, 0);
  return DecodedPreview{std::move(out), std::move(preview)};
}

}  // namespace ondalux::media
