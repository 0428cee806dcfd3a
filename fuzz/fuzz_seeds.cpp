// Writes the seed corpora of the photo fuzz targets into OUT/fuzz_metadata and OUT/fuzz_decode:
// small files of every format and its variants, most with EXIF.

#include <filesystem>
#include <iostream>

#include "media/fixtures.h"

using namespace ondalux::media;

// Needs exactly one argument, the output folder, and returns 2 before touching the disk otherwise.
// The EXIF blocks and the table of seeds are built in memory first, and the folders and files are
// written after that.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds OUT\n";
    return 2;
  }
  const std::string metadataDir = std::string(argv[1]) + "/fuzz_metadata";
  const std::string decodeDir = std::string(argv[1]) + "/fuzz_decode";
  const fixtures::ExifBuilder::Dir main = fixtures::ExifBuilder::Dir::Main;
  // The default builder's block. Rationals are numerator and denominator pairs: {28, 10} is 2.8,
  // and the GPS triples are degrees, minutes and seconds, so {10, 1}, {5, 1}, {0, 1} is 10 + 5/60,
  // about 10.083 degrees.
  const std::string exif = fixtures::ExifBuilder()
                               .text(main, 0x010f, "Maker")
                               .shorts(main, 0x0112, {6})
                               .text(fixtures::ExifBuilder::Dir::Exif, 0x9003, "2021:07:04 18:30:05")
                               .rationals(fixtures::ExifBuilder::Dir::Exif, 0x829d, {{28, 10}})
                               .rationals(fixtures::ExifBuilder::Dir::GPS, 2, {{10, 1}, {5, 1}, {0, 1}})
                               .rationals(fixtures::ExifBuilder::Dir::GPS, 4, {{20, 1}, {5, 1}, {0, 1}})
                               .build();
  // The counterpart in the other byte order, with different tags and edge values: the last second
  // of a leap day with a separate time offset, a signed rational, an altitude of 1234/10 = 123.4,
  // and a latitude reference "S" with no latitude beside it.
  const std::string bigEndian = fixtures::ExifBuilder(true)
                                    .text(main, 0x0110, "Camera")
                                    .shorts(main, 0x0112, {8})
                                    .text(fixtures::ExifBuilder::Dir::Exif, 0x9003, "2020:02:29 23:59:59")
                                    .text(fixtures::ExifBuilder::Dir::Exif, 0x9011, "+02:00")
                                    .shorts(fixtures::ExifBuilder::Dir::Exif, 0x8827, {400})
                                    .srationals(fixtures::ExifBuilder::Dir::Exif, 0x9201, {{7, 1}})
                                    .text(fixtures::ExifBuilder::Dir::GPS, 1, "S")
                                    .rationals(fixtures::ExifBuilder::Dir::GPS, 6, {{1234, 10}})
                                    .build();
  const Image img = fixtures::gradient(12, 8);
  // The decode target reads its first byte as the choice of file name (index into its table).
  const std::vector<std::tuple<std::string, char, std::string>> files = {
      {"jpeg", 0, fixtures::jpeg(img, {.Exif = exif})},
      {"jpeg-xmp-first", 0, fixtures::jpeg(img, {.Exif = bigEndian, .XMPFirst = true})},
      {"jpeg-exif-after-scan", 7, fixtures::jpeg(img, {.Exif = exif, .ExifAfterScan = true})},
      {"jpeg-gray", 0,
       fixtures::jpeg(img, {.Quality = 60, .Exif = {}, .XMPFirst = false, .ExifAfterScan = false, .Gray = true})},
      {"jpeg-claiming", 0, fixtures::jpegClaiming(640, 480)},
      {"png", 1, fixtures::png(img, exif)},
      {"png-exif-last", 7, fixtures::png(fixtures::solid(5, 3, 10, 20, 30, 128), bigEndian, true)},
      {"gif", 2, fixtures::gif({fixtures::quadrants(12, 8)}, true)},
      {"gif-anim", 2, fixtures::gif({fixtures::quadrants(6, 4), fixtures::solid(6, 4, 0, 0, 0, 0)})},
      {"bmp", 3, fixtures::bmp(fixtures::quadrants(12, 8), fixtures::BMPKind::RLE8)},
      {"bmp32", 3, fixtures::bmp(img, fixtures::BMPKind::BGRA32Fields)},
      {"bmp24", 3, fixtures::bmp(img, fixtures::BMPKind::RGB24)},
      {"bmp24-top-down", 7, fixtures::bmp(img, fixtures::BMPKind::RGB24TopDown)},
      {"bmp565", 3, fixtures::bmp(img, fixtures::BMPKind::RGB565)},
      {"bmp8", 3, fixtures::bmp(fixtures::quadrants(12, 8), fixtures::BMPKind::Palette8)},
      {"bmp1", 3, fixtures::bmp(fixtures::solid(9, 3, 255, 255, 255), fixtures::BMPKind::Palette1)},
      {"tiff", 4, fixtures::tiff(img, 6, "Maker")},
      {"webp", 5, fixtures::webp(img, exif, true)},
      {"webp-exif-bare", 7, fixtures::webp(fixtures::quadrants(4, 4), bigEndian, false)},
      {"webp-anim", 5, fixtures::animatedWebP({img, img})},
      {"exif", 7, exif},
      {"exif-big-endian", 7, bigEndian},
  };
  // Both folders must exist before the first write. Folders left from an earlier run are accepted.
  std::filesystem::create_directories(metadataDir);
  std::filesystem::create_directories(decodeDir);
  // Each entry gives one metadata seed and two decode seeds, so names must stay distinct: they
  // become the file names in both folders.
  for (const auto& [name, pick, bytes] : files) {
    fixtures::writeFile(metadataDir + "/" + name, bytes);
    // Only the decode seeds carry the selector byte; the metadata seed above is the bare file. For
    // "png" the selector is 0x01 here and 0x81 in the preview copy. Building the prefix by count
    // keeps a selector of 0 as a real byte.
    fixtures::writeFile(decodeDir + "/" + name, std::string(1, pick) + bytes);
    // The same file through the preview path (the decode target's high bit).
    fixtures::writeFile(decodeDir + "/" + name + "-preview", std::string(1, static_cast<char>(pick | 0x80)) + bytes);
  }
  // HEIF seeds depend on an encoder being available, so they stay out of the table. Without one
  // the corpus is smaller and the program still returns 0.
  if (fixtures::heifEncoderAvailable()) {
    const std::string heif = fixtures::heif(fixtures::gradient(16, 16), exif);
    fixtures::writeFile(metadataDir + "/heif", heif);
    // 6 is the selector for HEIF, so the preview copy below starts with 0x86.
    fixtures::writeFile(decodeDir + "/heif", std::string(1, 6) + heif);
    fixtures::writeFile(decodeDir + "/heif-preview", std::string(1, static_cast<char>(6 | 0x80)) + heif);
  }
  return 0;
}
