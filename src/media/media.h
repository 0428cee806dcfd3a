#pragma once
// Reading photo files: which names are photos, opening them safely, reading them whole,
// hashing, decoding upright with metadata, and small JPEG renditions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/time.h"
#include "media/exif.h"
#include "media/image.h"

namespace ondalux::media {

/// Largest photo file that is read: 128 MiB.
inline constexpr int64_t kMaxFileBytes = 134217728;
/// Largest decoded pixel count: width <= 48,000,000 / height. Fuzz builds set a far smaller
/// cap so that each input costs little.
#ifdef ONDALUX_FUZZ_MAX_PIXELS
inline constexpr int64_t kMaxPixels = ONDALUX_FUZZ_MAX_PIXELS;
#else
inline constexpr int64_t kMaxPixels = 48000000;
#endif

/// Rendition sides used across the program.
inline constexpr uint32_t kThumbnailSide = 288;
inline constexpr uint32_t kReferenceSide = 640;
inline constexpr uint32_t kPreviewSide = 1600;
inline constexpr uint32_t kOCRSide = 2000;

/// What the program keeps of a photo file's status.
struct FileInfo {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint32_t Mode = 0;  // st_mode
  int64_t Size = 0;   // bytes
  common::UnixNanos Modified = 0;
};

struct OpenedPhoto {
  common::FileDescriptor File;
  FileInfo Info;  // as seen before opening
};

/// True when the final path element's extension (from its last ".", any case) is one of the
/// formats' (media/formats.h): .jpg .jpeg .png .gif .webp .bmp .tif .tiff .heic .heif. Never fails.
bool Supported(std::string_view path);

/// Opens a photo for reading without following any symbolic link and returns the open file with
/// the information seen before opening. Throws common::Error with
/// "original is unavailable or is not a regular file" (missing, link, directory, device, ...),
/// "original location has changed; relink it first" (a link along the path or an unclean path),
/// the operating system's open error, or "original changed while opening" (another file by then).
OpenedPhoto OpenPhoto(const std::string& path);

/// A read that asks its context before every chunk: cancelled means common::Cancelled and no read.
class Reader {
public:
  Reader(const common::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}

  /// Reads up to N bytes into BUF; returns the count (0 at end of file). Throws common::Cancelled
  /// when the context is done, common::Error with the system's message on a read error.
  size_t read(char* buf, size_t n);

  /// Like read, at OFFSET in the file without moving its position (several threads may share
  /// one Reader this way).
  size_t readAt(char* buf, size_t n, int64_t offset);

  /// The context's answers, forwarded.
  const common::Context& context() const { return ctx_; }
  bool cancelled() const { return ctx_.cancelled(); }

private:
  const common::Context& ctx_;
  int fd_;
};

/// A failed Read; carries the file information when the file was opened.
class ReadError : public common::Error {
public:
  ReadError(const std::string& message, std::optional<FileInfo> info) : common::Error(message), info_(info) {}
  const std::optional<FileInfo>& info() const { return info_; }

private:
  std::optional<FileInfo> info_;
};

struct ReadResult {
  std::string Bytes;
  FileInfo Info;  // as seen when opening
};

/// Reads a whole photo file of at most 128 MiB. Throws OpenPhoto's errors, common::Cancelled when
/// CTX is cancelled between reads, and ReadError with "image exceeds 128 MiB", the system's read
/// error, or "original changed during read" (size or modification time differs afterwards).
ReadResult Read(const common::Context& ctx, const std::string& path);

/// Steps 2 onwards of Read for a photo the caller already opened with OpenPhoto; closes it.
/// Same errors as Read.
ReadResult ReadOpen(const common::Context& ctx, OpenedPhoto photo);

/// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string SHA(std::string_view bytes);

struct Decoded {
  media::Image Image;        // upright
  media::Metadata Metadata;  // Width and Height are the upright size
};

/// Decodes a JPEG, PNG, GIF (first frame), BMP, TIFF, WebP or HEIC/HEIF file upright. NAME
/// (only its extension) chooses the decoder; other names go by the content's signature. Throws
/// common::Error: "image exceeds the 48 MP decode limit" before any pixel is decoded,
/// "invalid image or metadata" for anything malformed or unknown. A caller that records the
/// metadata of a file that failed to decode reads it with readMetadata(BYTES).
Decoded Decode(std::string_view bytes, std::string_view name);

/// Like Decode, for callers that only need a rendition of at most SIDE pixels: a JPEG may be
/// decoded at a reduced scale (never below twice SIDE on its longer edge). The metadata still
/// reports the full upright size. Same errors as Decode.
Decoded DecodeForPreview(std::string_view bytes, std::string_view name, uint32_t side);

struct DecodedPreview {
  media::Decoded Decoded;
  std::string Preview;
};

/// Decode(BYTES, NAME) and Preview(image, SIDE) of its result, with the same results and errors
/// as the two calls one after the other. For a JPEG that needs no turning upright, the preview
/// is made on other threads while the pixels are still being decoded.
DecodedPreview DecodeWithPreview(std::string_view bytes, std::string_view name, uint32_t side);

/// A JPEG (quality 84) of the image scaled with Catmull-Rom so its longer side is at most SIDE
/// (never enlarged), over the opaque fill colour (34, 35, 40). Throws common::Error on an empty
/// image, a SIDE of 0 or an encoder failure.
std::string Preview(const Image& image, uint32_t side);

/// IMAGE scaled with Catmull-Rom to the size Preview(image, SIDE) has (longer side at most SIDE,
/// never enlarged), straight alpha, without the fill or the encoding: the one working copy of a
/// photo that several consumers each scale further. Throws as Preview does.
Image WorkingCopy(const Image& image, uint32_t side);

}  // namespace ondalux::media
