// Writes the seed corpus of fuzz_exif_blocks into OUT/fuzz_exif_blocks: small real files of every
// container with EXIF, bare blocks of both byte orders, and blocks past libexif's limit, each
// behind the byte that picks its step.

#include <filesystem>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "media/fixtures.h"

using namespace ondalux::media;
using Dir = fixtures::ExifBuilder::Dir;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_exif_seeds OUT\n";
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/fuzz_exif_blocks";
  auto camera = [](bool big) {
    fixtures::ExifBuilder b(big);
    b.shorts(Dir::Main, 0x0112, {6})
        .text(Dir::Main, 0x010f, "Acme")
        .text(Dir::Exif, 0x9003, "2021:07:04 18:30:05")
        .text(Dir::Exif, 0x9011, "+02:00")
        .rationals(Dir::Exif, 0x829d, {{28, 10}})
        .rationals(Dir::GPS, 2, {{10, 1}, {30, 1}, {0, 1}})
        .text(Dir::GPS, 1, "N")
        .raw(Dir::Interop, 1, fixtures::ExifBuilder::ASCII, 4, std::string("R98\0", 4));
    return b;
  };
  const std::string little = camera(false).build();
  const std::string big = camera(true).build();
  // Past the limit: directories far into the block, and a long tail after them.
  const std::string farLittle = camera(false).at(Dir::Exif, 0x11000).at(Dir::GPS, 0x12000).build();
  const std::string farBig = camera(true).at(Dir::GPS, 0x10400).tail(0x800).build();
  const std::string longTail = camera(false).tail(0x10000).build();
  // Values that do not all fit: the compaction has to leave the largest out.
  auto bulky = [&](bool big) {
    return camera(big)
        .raw(Dir::Exif, 0x927c, fixtures::ExifBuilder::UNDEFINED, 0x9000, std::string(0x9000, '\x5a'))
        .raw(Dir::Main, 0x02bc, fixtures::ExifBuilder::BYTE, 0x8000, std::string(0x8000, '<'))
        .build();
  };
  const Image img = fixtures::gradient(8, 6);
  std::vector<std::tuple<std::string, char, std::string>> seeds = {
      {"tiff", 0, fixtures::tiff(img, 6, "Acme")},
      {"tiff-big-endian", 0, fixtures::tiff(img, 3, "Acme", true)},
      {"tiff-long-block", 0, farLittle},
      {"jpeg", 1, fixtures::jpeg(img, {.Exif = little})},
      {"jpeg-xmp-first", 1, fixtures::jpeg(img, {.Exif = big, .XMPFirst = true})},
      {"jpeg-exif-after-scan", 1, fixtures::jpeg(img, {.Exif = little, .ExifAfterScan = true})},
      {"png", 2, fixtures::png(img, little)},
      {"png-exif-last", 2, fixtures::png(img, big, true)},
      {"webp-prefixed", 3, fixtures::webp(img, little, true)},
      {"webp-bare", 3, fixtures::webp(img, big, false)},
      {"compact-little", 5, little},
      {"compact-big", 5, big},
      {"compact-far", 5, farLittle},
      {"compact-far-big", 5, farBig},
      {"compact-long-tail", 5, longTail},
      {"compact-bulky", 5, bulky(false)},
      {"compact-bulky-big", 5, bulky(true)},
      {"read-little", 6, little},
      {"read-far-big", 6, farBig},
  };
  if (fixtures::heifEncoderAvailable())
    seeds.emplace_back("heif", 4, fixtures::heif(fixtures::gradient(16, 16), little));
  std::filesystem::create_directories(dir);
  for (const auto& [name, pick, bytes] : seeds) fixtures::writeFile(dir + "/" + name, std::string(1, pick) + bytes);
  return 0;
}
