#include "media/formats.h"

#include "common/util.h"
#include "media/bytes.h"
#include "media/codecs.h"

namespace ondalux::media {

namespace {

using bytes::at;

// JPEG, PNG and GIF are told by their content whatever the name says; the weaker signatures of
// the others are trusted only without a name that settles it.
constexpr std::array<PhotoFormat, 7> kFormats{{
    {"JPEG", {".jpg", ".jpeg"}, false, [](std::string_view b) { return at(b, 0, "\xff\xd8\xff"); }, makeJPEGDecoder},
    {"PNG", {".png", ""}, false, [](std::string_view b) { return at(b, 0, "\x89PNG\r\n\x1a\n"); }, makePNGDecoder},
    {"GIF",
     {".gif", ""},
     false,
     [](std::string_view b) { return at(b, 0, "GIF87a") || at(b, 0, "GIF89a"); },
     makeGIFDecoder},
    {"WebP",
     {".webp", ""},
     true,
     [](std::string_view b) { return at(b, 0, "RIFF") && at(b, 8, "WEBP"); },
     makeWebPDecoder},
    {"BMP", {".bmp", ""}, true, [](std::string_view b) { return at(b, 0, "BM"); }, makeBMPDecoder},
    {"TIFF",
     {".tif", ".tiff"},
     true,
     [](std::string_view b) {
       return at(b, 0, std::string_view("II*\0", 4)) || at(b, 0, std::string_view("MM\0*", 4));
     },
     makeTIFFDecoder},
    // Last: "ftyp" at offset 4 is the loosest signature.
    {"HEIF", {".heic", ".heif"}, true, [](std::string_view b) { return at(b, 4, "ftyp"); }, makeHEIFDecoder},
}};

}  // namespace

std::span<const PhotoFormat> photoFormats() { return kFormats; }

const PhotoFormat* formatByExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string ext = common::asciiLower(path.substr(dot));
  for (const auto& format : kFormats)
    for (std::string_view known : format.Extensions)
      if (!known.empty() && ext == known) return &format;
  return nullptr;
}

std::vector<std::string> dialogPatterns() {
  std::vector<std::string> out;
  for (const auto& format : kFormats)
    for (std::string_view ext : format.Extensions)
      if (!ext.empty()) out.push_back("*" + std::string(ext));
  return out;
}

}  // namespace ondalux::media
