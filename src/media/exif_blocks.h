#pragma once
// The steps behind exifPayload and readMetadata, one function per container and one for the
// EXIF block itself. Each takes any bytes at all: lengths and offsets are checked before use and
// nothing is read outside the input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "media/exif.h"

namespace ondalux::media {

/// The longest EXIF (TIFF-structured) block libexif reads whole: its 0xfffe-byte limit less
/// the "Exif\0\0" header in front.
inline constexpr size_t kExifReadLimit = 0xfff8;

/// The whole file when it begins with a little- or big-endian TIFF header.
std::optional<std::string_view> exifInTIFF(std::string_view file);
/// The payload after "Exif\0\0" of the first APP1 segment before the start of scan.
std::optional<std::string_view> exifInJPEG(std::string_view file);
/// The data of the first eXIf chunk.
std::optional<std::string_view> exifInPNG(std::string_view file);
/// The data of the first EXIF chunk, without an "Exif\0\0" prefix.
std::optional<std::string_view> exifInWebP(std::string_view file);
/// The primary image's Exif item from its TIFF header on, copied into STORAGE.
std::optional<std::string_view> exifInHEIF(std::string_view file, std::string& storage);

/// A block of at most kExifReadLimit bytes with BLOCK's main directory and its EXIF, GPS and
/// interoperability directories: every entry keeps its tag, type, count and value bytes in
/// BLOCK's byte order; offsets are those of the new block. Following directories (thumbnail,
/// further pages), the data they point to and entries whose values lie outside BLOCK are left
/// out; when the values do not all fit, the largest ones are. Nothing when BLOCK has no TIFF
/// header or no readable main directory.
std::optional<std::string> compactExifBlock(std::string_view block);

/// The fields of an EXIF block; blocks longer than kExifReadLimit are read through
/// compactExifBlock. Never fails: what cannot be read stays absent.
Metadata readExifBlock(std::string_view block);

}  // namespace ondalux::media
