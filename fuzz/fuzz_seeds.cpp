// Writes a small starting corpus for the fuzz targets: one file of every format, with EXIF.

#include <filesystem>
#include <iostream>

#include "media/fixtures.h"

using namespace ondalux::media;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fuzz_seeds METADATA_DIR DECODE_DIR\n";
    return 2;
  }
  const fixtures::ExifBuilder::Dir main = fixtures::ExifBuilder::Dir::Main;
  const std::string exif = fixtures::ExifBuilder()
                               .text(main, 0x010f, "Maker")
                               .shorts(main, 0x0112, {6})
                               .text(fixtures::ExifBuilder::Dir::Exif, 0x9003, "2021:07:04 18:30:05")
                               .rationals(fixtures::ExifBuilder::Dir::Exif, 0x829d, {{28, 10}})
                               .rationals(fixtures::ExifBuilder::Dir::GPS, 2, {{10, 1}, {5, 1}, {0, 1}})
                               .rationals(fixtures::ExifBuilder::Dir::GPS, 4, {{20, 1}, {5, 1}, {0, 1}})
                               .build();
  const Image img = fixtures::gradient(12, 8);
  // The decode target reads its first byte as the choice of file name (index into its table).
  const std::vector<std::tuple<std::string, char, std::string>> files = {
      {"jpeg", 0, fixtures::jpeg(img, {.Exif = exif})},
      {"png", 1, fixtures::png(img, exif)},
      {"gif", 2, fixtures::gif({fixtures::quadrants(12, 8)}, true)},
      {"bmp", 3, fixtures::bmp(fixtures::quadrants(12, 8), fixtures::BMPKind::RLE8)},
      {"bmp32", 3, fixtures::bmp(img, fixtures::BMPKind::BGRA32Fields)},
      {"tiff", 4, fixtures::tiff(img, 6, "Maker")},
      {"webp", 5, fixtures::webp(img, exif, true)},
      {"webp-anim", 5, fixtures::animatedWebP({img, img})},
      {"exif", 7, exif},
  };
  std::filesystem::create_directories(argv[1]);
  std::filesystem::create_directories(argv[2]);
  for (const auto& [name, pick, bytes] : files) {
    fixtures::writeFile(std::string(argv[1]) + "/" + name, bytes);
    fixtures::writeFile(std::string(argv[2]) + "/" + name, std::string(1, pick) + bytes);
  }
  if (fixtures::heifEncoderAvailable()) {
    const std::string heif = fixtures::heif(fixtures::gradient(16, 16), exif);
    fixtures::writeFile(std::string(argv[1]) + "/heif", heif);
    fixtures::writeFile(std::string(argv[2]) + "/heif", std::string(1, 6) + heif);
  }
  return 0;
}
