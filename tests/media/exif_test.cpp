// Where the EXIF block is found in each container, and how each field is read.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>

#include "fixtures.h"
#include "media/exif.h"
#include "media/exif_blocks.h"

namespace ondalux::media {
namespace {

using namespace std::string_literals;
using fixtures::ExifBuilder;
using Dir = ExifBuilder::Dir;

// Tag numbers as they stand in the block. The cases put the first three in the main directory and
// the rest in the EXIF directory; the lens tag also turns up once in the interoperability
// directory.
constexpr uint16_t kMake = 0x010f, kModel = 0x0110, kOrientation = 0x0112, kExposure = 0x829a, kFNumber = 0x829d,
                   kISO = 0x8827, kDateTimeOriginal = 0x9003, kOffsetTimeOriginal = 0x9011, kFlash = 0x9209,
                   kFocalLength = 0x920a, kWhiteBalance = 0xa403, kFocal35 = 0xa405, kLensModel = 0xa434;
// GPS tags are numbered from scratch in their own directory. Each reference sits one below the
// value whose sign it governs: 1 for 2, 3 for 4, 5 for 6.
constexpr uint16_t kLatRef = 1, kLat = 2, kLonRef = 3, kLon = 4, kAltRef = 5, kAlt = 6;

// Every value here has its counterpart in cameraExpected(), so change the two together. Byte order
// changes only the encoding, which lets both orders share one expected record.
std::string cameraBlock(bool bigEndian = false) {
  return ExifBuilder(bigEndian)
      .text(Dir::Main, kMake, "Acme")
      .text(Dir::Main, kModel, "Snap 5")
      .shorts(Dir::Main, kOrientation, {6})
      .text(Dir::Exif, kDateTimeOriginal, "2021:07:04 18:30:05")
      .text(Dir::Exif, kOffsetTimeOriginal, "+02:00")
      .rationals(Dir::Exif, kExposure, {{1, 250}})
      .rationals(Dir::Exif, kFNumber, {{28, 10}})
      .shorts(Dir::Exif, kISO, {400})
      .build();
}

// The reader turns the stored forms into these: the date's colons become dashes and the space a T,
// 1/250 becomes 0.004 and 28/10 becomes 2.8. Fields left unset here must be absent after reading
// too.
Metadata cameraExpected() {
  Metadata m;
  m.Make = "Acme";
  m.Camera = "Snap 5";
  m.Orientation = 6;
  m.Captured = "2021-07-04T18:30:05";
  m.Offset = "+02:00";
  m.Exposure = 0.004;
  m.Aperture = 2.8;
  m.ISO = 400;
  return m;
}

// A case wraps the block it is given in a container. When found is false, the file must yield no
// payload and also an empty record.
struct ContainerCase {
  const char* name;
  std::function<std::string(const std::string& block)> file;
  bool found;
};

// A JPEG counts as found only when its EXIF segment comes before the start of scan, while a PNG
// may carry its chunk on either side of the pixel data. WebP is accepted with and without the
// prefix in front of the block, and a bare TIFF block counts as its own container.
TEST(ExifPayload, FindsTheBlockInEveryContainer) {
  // The case lambdas capture this image by reference, so it has to live until the loop below has
  // run them.
  const Image img = fixtures::gradient(8, 6);
  const std::vector<ContainerCase> cases = {
      {"jpeg app1", [&](auto& b) { return fixtures::jpeg(img, {.Exif = b}); }, true},
      {"jpeg exif after xmp app1", [&](auto& b) { return fixtures::jpeg(img, {.Exif = b, .XMPFirst = true}); }, true},
      {"jpeg exif after start of scan",
       [&](auto& b) { return fixtures::jpeg(img, {.Exif = b, .ExifAfterScan = true}); }, false},
      {"png exif before data", [&](auto& b) { return fixtures::png(img, b, false); }, true},
      {"png exif after data", [&](auto& b) { return fixtures::png(img, b, true); }, true},
      {"webp exif without prefix", [&](auto& b) { return fixtures::webp(img, b, false); }, true},
      {"webp exif with prefix", [&](auto& b) { return fixtures::webp(img, b, true); }, true},
      {"tiff block alone", [&](auto& b) { return b; }, true},
      {"big-endian tiff block", [&](auto&) { return cameraBlock(true); }, true},
      {"jpeg without exif", [&](auto&) { return fixtures::jpeg(img); }, false},
      {"png without exif", [&](auto&) { return fixtures::png(img); }, false},
  };
  // Shared little-endian input. The big-endian case ignores it and builds its own block with the
  // same values, so the expected record still fits.
  const std::string block = cameraBlock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.file(block);
    // The payload is a view that may point into this buffer rather than into the file, so the
    // buffer must outlive any use of the view.
    std::string storage;
    EXPECT_EQ(exifPayload(file, storage).has_value(), c.found);
    const Metadata m = readMetadata(file);
    // The whole record is compared, so a stray field picked up from a container without EXIF fails
    // as well.
    EXPECT_EQ(m, c.found ? cameraExpected() : Metadata{});
  }
}

// Kept out of the table above because writing the file needs an HEVC encoder; without one only
// this test is skipped and the other containers still run.
TEST(ExifPayload, HEIFExifItem) {
  if (!fixtures::heifEncoderAvailable()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  const std::string file = fixtures::heif(fixtures::gradient(16, 16), cameraBlock());
  EXPECT_EQ(readMetadata(file), cameraExpected());
}

// Truncations and lengths that point past the end stop each walk without reading outside.
TEST(ExifPayload, DamagedContainersYieldNothing) {
  const std::string block = cameraBlock();
  const Image img = fixtures::gradient(8, 6);
  std::string jpeg = fixtures::jpeg(img, {.Exif = block});
  // EXIF goes after the pixel data here so that cutting bytes off the end of the file hits its
  // chunk.
  std::string png = fixtures::png(img, block, true);
  std::string webp = fixtures::webp(img, block, false);

  std::string jpegLong = jpeg;  // APP1 length beyond the file
  // Bytes 0 to 3 are the start marker and the APP1 marker, so byte 4 is the high byte of the
  // segment length. Setting it to 0x7f claims at least 0x7f00 = 32512 bytes, far more than this
  // tiny image holds.
  jpegLong[4] = '\x7f';
  std::string jpegShort = jpeg;  // APP1 length 1 (below 2)
  // The length counts its own two bytes, so 2 is the smallest valid value. A walk that took 1 at
  // face value would compute a negative payload size.
  jpegShort[4] = 0;
  jpegShort[5] = 1;
  // The first 12 bytes removed are the closing IEND chunk, the second 12 equal the length, type
  // and checksum of the EXIF chunk, and the rest is half the block. The chunk header survives and
  // announces more data than the file still has.
  std::string pngTruncated = png.substr(0, png.size() - 12 - 12 - block.size() / 2);
  std::string webpTruncated = webp.substr(0, webp.size() - block.size() / 2);

  // Explicit sizes keep the zero bytes inside the literals. The ftyp literal is split after \x10
  // because the f that follows would otherwise be read as one more hex digit.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"short file", std::string("\xff\xd8\xff\xe1", 4)},
      {"jpeg segment past the end", jpegLong},
      {"jpeg segment length below 2", jpegShort},
      {"png chunk cut short", pngTruncated},
      {"webp chunk cut short", webpTruncated},
      {"ftyp without a container", std::string("\0\0\0\x10"
                                               "ftypheic\0\0\0\0",
                                               16)},
      {"unknown bytes", std::string(64, 'x')},
  };
  // Both entry points are checked: the container walk must report nothing, and the full read must
  // come back as an empty record rather than fail.
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    std::string storage;
    EXPECT_FALSE(exifPayload(file, storage).has_value());
    EXPECT_EQ(readMetadata(file), Metadata{});
  }
}

TEST(ExifPayload, WalksPastFillBytesAndOtherSegments) {
  const std::string block = cameraBlock();
  std::string file = fixtures::jpeg(fixtures::gradient(4, 4), {.Exif = block});
  // Offset 2 is just behind the start marker. The next insert uses the same offset and so lands in
  // front of this one, giving start marker, extra segment, three fill bytes, then APP1.
  file.insert(2, std::string("\xff\xff\xff", 3));          // fill bytes
  // Length 6 is the two length bytes plus the four of JFIF; with the two marker bytes that makes
  // the 8 inserted.
  file.insert(2, std::string("\xff\xe0\x00\x06JFIF", 8));  // another segment
  EXPECT_EQ(readMetadata(file), cameraExpected());
}

// Field rules, one block per case.
struct FieldCase {
  const char* name;
  // Fills an empty builder with just the tags the case is about.
  std::function<void(ExifBuilder&)> tags;
  // Edits a default record. Whatever it leaves alone is expected to be absent, so an empty lambda
  // means that nothing may be read from the block.
  std::function<void(Metadata&)> expect;
};

// The blocks go to the reader without a container, so a failure here points at the field rules and
// not at a container walk.
TEST(ReadMetadata, FieldRules) {
  const std::vector<FieldCase> cases = {
      {"text ends at its first zero byte, then spaces go",
       [](ExifBuilder& b) { b.text(Dir::Exif, kLensModel, " iPhone 12 back camera  \0\x8a\xff\x01junk"s); },
       [](Metadata& m) { m.Lens = "iPhone 12 back camera"; }},
      {"invalid UTF-8 never reaches the record", [](ExifBuilder& b) { b.text(Dir::Main, kMake, "Ca\xffnon\xc3"); },
       [](Metadata& m) { m.Make = "Ca\uFFFDnon\uFFFD"; }},
      {"valid UTF-8 stays", [](ExifBuilder& b) { b.text(Dir::Main, kMake, "Caf\xc3\xa9"); },
       [](Metadata& m) { m.Make = "Caf\xc3\xa9"; }},
      {"text of a non-ASCII type is ignored",
       [](ExifBuilder& b) { b.raw(Dir::Main, kModel, ExifBuilder::UNDEFINED, 5, "Model"); }, [](Metadata&) {}},
      {"capture time with trailing text gives neither captured nor offset",
       [](ExifBuilder& b) {
         b.text(Dir::Exif, kDateTimeOriginal, "2021:07:04 18:30:05 PM");
         // This offset is well formed; it is dropped only because there is no capture time for it
         // to belong to.
         b.text(Dir::Exif, kOffsetTimeOriginal, "+02:00");
       },
       [](Metadata&) {}},
      {"capture time in another layout",
       [](ExifBuilder& b) { b.text(Dir::Exif, kDateTimeOriginal, "2021-07-04 18:30:05"); }, [](Metadata&) {}},
      {"capture time with an impossible day",
       [](ExifBuilder& b) { b.text(Dir::Exif, kDateTimeOriginal, "2021:02:29 10:00:00"); }, [](Metadata&) {}},
      {"capture time on a leap day, without offset",
       [](ExifBuilder& b) { b.text(Dir::Exif, kDateTimeOriginal, "2020:02:29 23:59:59"); },
       [](Metadata& m) { m.Captured = "2020-02-29T23:59:59"; }},
      {"zero denominator is absent, later fields still read",
       [](ExifBuilder& b) {
         // Dividing would give NaN for 0/0 and infinity for 50/0. Both fields must stay unset, and
         // the orientation and position that follow show that reading goes on.
         b.rationals(Dir::Exif, kFNumber, {{0, 0}});
         b.rationals(Dir::Exif, kFocalLength, {{50, 0}});
         b.shorts(Dir::Main, kOrientation, {3});
         b.rationals(Dir::GPS, kLat, {{10, 1}, {0, 1}, {0, 1}});
         b.rationals(Dir::GPS, kLon, {{20, 1}, {0, 1}, {0, 1}});
       },
       [](Metadata& m) {
         m.Orientation = 3;
         m.Latitude = 10;
         m.Longitude = 20;
       }},
      {"integer-typed tags of every width",
       [](ExifBuilder& b) {
         // The reader goes by the type stored in the entry, not by the one usual for the tag: a
         // 32-bit ISO, a one-byte 0x1c = 28, and a signed short given as raw bytes, low byte
         // first, so 01 00 is 1.
         b.longs(Dir::Exif, kISO, {3200});
         b.raw(Dir::Exif, kFocal35, ExifBuilder::BYTE, 1, "\x1c");
         b.raw(Dir::Exif, kWhiteBalance, ExifBuilder::SSHORT, 1, std::string("\x01\x00", 2));
       },
       [](Metadata& m) {
         m.ISO = 3200;
         m.FocalLength35 = 28;
         m.WhiteBalance = 1;
       }},
      {"signed rational and a first value of several",
       [](ExifBuilder& b) {
         // The first pair counts and keeps its sign: -35/2 = -17.5. The second pair, like the 200
         // after ISO 100, is ignored.
         b.srationals(Dir::Exif, kFocalLength, {{-35, 2}, {1, 1}});
         b.shorts(Dir::Exif, kISO, {100, 200});
       },
       [](Metadata& m) {
         m.FocalLength = -17.5;
         m.ISO = 100;
       }},
      {"floating-point type is absent",
       [](ExifBuilder& b) { b.raw(Dir::Exif, kExposure, ExifBuilder::FLOAT, 1, std::string("\0\0\x80\x3f", 4)); },
       [](Metadata&) {}},
      {"flash 16 did not fire", [](ExifBuilder& b) { b.shorts(Dir::Exif, kFlash, {16}); },
       [](Metadata& m) { m.Flash = false; }},
      {"flash 25 fired", [](ExifBuilder& b) { b.shorts(Dir::Exif, kFlash, {25}); },
       [](Metadata& m) { m.Flash = true; }},
      {"white balance zero is present", [](ExifBuilder& b) { b.shorts(Dir::Exif, kWhiteBalance, {0}); },
       [](Metadata& m) { m.WhiteBalance = 0; }},
      {"south and west are negative, altitude below sea level",
       [](ExifBuilder& b) {
         b.text(Dir::GPS, kLatRef, "S");
         // Degrees, minutes and seconds add up as 33 + 51/60 + 36/3600 = 33.86, and the S
         // reference makes it -33.86. Likewise 70 degrees 30 minutes W becomes -70.5.
         b.rationals(Dir::GPS, kLat, {{33, 1}, {51, 1}, {36, 1}});
         b.text(Dir::GPS, kLonRef, "W");
         b.rationals(Dir::GPS, kLon, {{70, 1}, {30, 1}, {0, 1}});
         // An altitude reference of 1 means below sea level, so the unsigned 12 that follows reads
         // as -12.
         b.raw(Dir::GPS, kAltRef, ExifBuilder::BYTE, 1, "\x01");
         b.rationals(Dir::GPS, kAlt, {{12, 1}});
       },
       [](Metadata& m) {
         m.Latitude = -(33 + 51 / 60.0 + 36 / 3600.0);
         m.Longitude = -70.5;
         m.Altitude = -12;
       }},
      {"latitude 95 leaves the whole position absent",
       [](ExifBuilder& b) {
         // Latitude must lie within 90 degrees either way. Longitude and altitude are valid here
         // but go too, as half a position would mislead.
         b.rationals(Dir::GPS, kLat, {{95, 1}, {0, 1}, {0, 1}});
         b.rationals(Dir::GPS, kLon, {{20, 1}, {0, 1}, {0, 1}});
         b.rationals(Dir::GPS, kAlt, {{12, 1}});
       },
       [](Metadata&) {}},
      {"latitude without longitude is absent",
       [](ExifBuilder& b) {
         b.rationals(Dir::GPS, kLat, {{45, 1}, {0, 1}, {0, 1}});
         // An altitude counts only as part of a position, so it is dropped along with the lone
         // latitude.
         b.rationals(Dir::GPS, kAlt, {{12, 1}});
       },
       [](Metadata&) {}},
      {"signed rationals are read like unsigned ones, altitude too",
       [](ExifBuilder& b) {
         b.text(Dir::GPS, kLatRef, "S");
         b.srationals(Dir::GPS, kLat, {{33, 1}, {51, 1}, {36, 1}});
         b.text(Dir::GPS, kLonRef, "E");
         b.srationals(Dir::GPS, kLon, {{151, 1}, {12, 1}, {0, 1}});
         // With no altitude reference the sign comes from the value itself: -5/2 = -2.5.
         b.srationals(Dir::GPS, kAlt, {{-5, 2}});
       },
       [](Metadata& m) {
         m.Latitude = -(33 + 51 / 60.0 + 36 / 3600.0);
         m.Longitude = 151 + 12 / 60.0;
         m.Altitude = -2.5;
       }},
      // Cameras without a fix write 0/1 everywhere: 0 degrees, 0 degrees without altitude is none.
      {"zero north and east without altitude is no position",
       [](ExifBuilder& b) {
         b.text(Dir::GPS, kLatRef, "N");
         b.rationals(Dir::GPS, kLat, {{0, 1}, {0, 1}, {0, 1}});
         b.text(Dir::GPS, kLonRef, "E");
         b.rationals(Dir::GPS, kLon, {{0, 1}, {0, 1}, {0, 1}});
       },
       [](Metadata&) {}},
      {"zero south and west (-0.0) without altitude is no position either",
       [](ExifBuilder& b) {
         // Negating a zero for S or W gives -0.0, which still compares equal to 0, so the rule for
         // a missing fix holds for it as well.
         b.text(Dir::GPS, kLatRef, "S");
         b.srationals(Dir::GPS, kLat, {{0, 1}, {0, 1}, {0, 1}});
         b.text(Dir::GPS, kLonRef, "W");
         b.rationals(Dir::GPS, kLon, {{0, 1}, {0, 1}, {0, 1}});
       },
       [](Metadata&) {}},
      {"zero and zero with an altitude stays a position",
       [](ExifBuilder& b) {
         b.rationals(Dir::GPS, kLat, {{0, 1}, {0, 1}, {0, 1}});
         b.rationals(Dir::GPS, kLon, {{0, 1}, {0, 1}, {0, 1}});
         // The altitude is what tells a real reading at zero and zero from a camera without a fix.
         b.rationals(Dir::GPS, kAlt, {{3, 1}});
       },
       [](Metadata& m) {
         m.Latitude = 0;
         m.Longitude = 0;
         m.Altitude = 3;
       }},
      {"on the equator but not on the meridian is a position",
       [](ExifBuilder& b) {
         b.rationals(Dir::GPS, kLat, {{0, 1}, {0, 1}, {0, 1}});
         // 36 seconds are 36/3600 = 0.01 degrees. One coordinate other than zero is enough to keep
         // the position, even without an altitude.
         b.rationals(Dir::GPS, kLon, {{0, 1}, {0, 1}, {36, 1}});
       },
       [](Metadata& m) {
         m.Latitude = 0;
         m.Longitude = 0.01;
       }},
      {"a negative value is already signed: the reference does not flip it back",
       [](ExifBuilder& b) {
         b.text(Dir::GPS, kLatRef, "S");
         // The minus sign covers the whole angle, so the parts are combined as -(33 + 30/60) =
         // -33.5; a plain sum would give -32.5. S must not negate it a second time.
         b.srationals(Dir::GPS, kLat, {{-33, 1}, {30, 1}, {0, 1}});
         b.text(Dir::GPS, kLonRef, "E");
         // The sign may also sit on the minutes when the degrees are zero: this reads as -0.5 in
         // spite of the E reference.
         b.srationals(Dir::GPS, kLon, {{0, 1}, {-30, 1}, {0, 1}});
         b.raw(Dir::GPS, kAltRef, ExifBuilder::BYTE, 1, "\x01");
         b.srationals(Dir::GPS, kAlt, {{-12, 1}});
       },
       [](Metadata& m) {
         m.Latitude = -33.5;
         m.Longitude = -0.5;
         m.Altitude = -12;
       }},
      {"signed rational latitude 95 is still out of range",
       [](ExifBuilder& b) {
         // The range check has to look at the magnitude, since -95 would pass a test against the
         // upper bound alone.
         b.srationals(Dir::GPS, kLat, {{-95, 1}, {0, 1}, {0, 1}});
         b.srationals(Dir::GPS, kLon, {{20, 1}, {0, 1}, {0, 1}});
       },
       [](Metadata&) {}},
      {"GPS tag numbers outside the GPS directory are not positions",
       [](ExifBuilder& b) {
         // Numbers 2 and 4 mean a position only inside the GPS directory, so the reader has to
         // check which directory an entry came from as well as its tag.
         b.rationals(Dir::Main, kLat, {{45, 1}, {0, 1}, {0, 1}});
         b.rationals(Dir::Main, kLon, {{45, 1}, {0, 1}, {0, 1}});
       },
       [](Metadata&) {}},
  };
  // Fields are compared one by one rather than as a whole record, because the coordinates need a
  // tolerance and a failure then names the field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExifBuilder b;
    c.tags(b);
    Metadata want;
    c.expect(want);
    const Metadata got = readMetadata(b.build());
    EXPECT_EQ(got.Lens, want.Lens);
    EXPECT_EQ(got.Make, want.Make);
    EXPECT_EQ(got.Camera, want.Camera);
    EXPECT_EQ(got.Captured, want.Captured);
    EXPECT_EQ(got.Offset, want.Offset);
    EXPECT_EQ(got.ISO, want.ISO);
    EXPECT_EQ(got.Aperture, want.Aperture);
    EXPECT_EQ(got.FocalLength, want.FocalLength);
    EXPECT_EQ(got.FocalLength35, want.FocalLength35);
    EXPECT_EQ(got.Exposure, want.Exposure);
    EXPECT_EQ(got.Orientation, want.Orientation);
    // Flash follows the lowest bit of the tag: 16 is 10000 in binary and gives false, 25 is 11001
    // and gives true. False is a value here, distinct from an absent field.
    EXPECT_EQ(got.Flash, want.Flash);
    EXPECT_EQ(got.WhiteBalance, want.WhiteBalance);
    // Presence is compared on its own first. EXPECT does not stop the test on a mismatch, so the
    // guard below keeps an empty optional from being dereferenced.
    EXPECT_EQ(got.Latitude.has_value(), want.Latitude.has_value());
    if (want.Latitude && got.Latitude) {
      EXPECT_NEAR(*got.Latitude, *want.Latitude, 1e-9);
      // EXPECT_NEAR takes 0.0 and -0.0 as equal; the sign bit tells them apart.
      EXPECT_EQ(std::signbit(*got.Latitude), std::signbit(*want.Latitude));
    }
    EXPECT_EQ(got.Longitude.has_value(), want.Longitude.has_value());
    if (want.Longitude && got.Longitude) {
      EXPECT_NEAR(*got.Longitude, *want.Longitude, 1e-9);
      EXPECT_EQ(std::signbit(*got.Longitude), std::signbit(*want.Longitude));
    }
    EXPECT_EQ(got.Altitude, want.Altitude);
  }
}

// Blocks longer than one JPEG segment, as TIFF files and PNG, WebP or HEIF blocks can be: the
// directories may sit anywhere, most often after the pixel data.
TEST(LargeBlocks, DirectoriesAnywhereInTheBlock) {
  const std::vector<FieldCase> cases = {
      {"main directory past 0x10000",
       [](ExifBuilder& b) {
         // at() fixes where a directory starts. 0x10010 lies just above 65536, out of reach for a
         // reader that stops at 64 KiB.
         b.at(Dir::Main, 0x10010).text(Dir::Main, kMake, "Acme").shorts(Dir::Main, kOrientation, {6});
       },
       [](Metadata& m) {
         m.Make = "Acme";
         m.Orientation = 6;
       }},
      {"exif directory past 64 KiB",
       [](ExifBuilder& b) {
         b.text(Dir::Main, kModel, "Snap 5").at(Dir::Exif, 0x10400);
         b.text(Dir::Exif, kDateTimeOriginal, "2021:07:04 18:30:05").text(Dir::Exif, kOffsetTimeOriginal, "+02:00");
         b.rationals(Dir::Exif, kExposure, {{1, 250}});
       },
       [](Metadata& m) {
         m.Camera = "Snap 5";
         m.Captured = "2021-07-04T18:30:05";
         m.Offset = "+02:00";
         m.Exposure = 0.004;
       }},
      {"gps directory past 64 KiB",
       [](ExifBuilder& b) {
         b.shorts(Dir::Main, kOrientation, {8}).at(Dir::GPS, 0x11000);
         b.text(Dir::GPS, kLatRef, "S").rationals(Dir::GPS, kLat, {{33, 1}, {51, 1}, {36, 1}});
         b.text(Dir::GPS, kLonRef, "E").rationals(Dir::GPS, kLon, {{151, 1}, {12, 1}, {0, 1}});
         b.raw(Dir::GPS, kAltRef, ExifBuilder::BYTE, 1, "\x01").rationals(Dir::GPS, kAlt, {{12, 1}});
       },
       [](Metadata& m) {
         m.Orientation = 8;
         m.Latitude = -(33 + 51 / 60.0 + 36 / 3600.0);
         m.Longitude = 151 + 12 / 60.0;
         m.Altitude = -12;
       }},
      {"every directory far apart, interoperability inside exif",
       [](ExifBuilder& b) {
         // From the main directory at 0x12000 to the last one at 0x40000 is 0x2e000 bytes, so no
         // single 64 KiB window holds them all. The reader has to follow the pointers and gather
         // the entries.
         b.at(Dir::Main, 0x12000).text(Dir::Main, kMake, "Acme");
         b.at(Dir::Exif, 0x20000).shorts(Dir::Exif, kISO, {800});
         b.at(Dir::GPS, 0x30000).rationals(Dir::GPS, kLat, {{10, 1}, {0, 1}, {0, 1}});
         b.rationals(Dir::GPS, kLon, {{20, 1}, {30, 1}, {0, 1}});
         // The lens tag normally belongs to the EXIF directory; finding it here shows that the
         // nested directory is followed too.
         b.at(Dir::Interop, 0x40000).text(Dir::Interop, kLensModel, "Wide");
       },
       [](Metadata& m) {
         m.Make = "Acme";
         m.ISO = 800;
         m.Latitude = 10;
         m.Longitude = 20.5;
         m.Lens = "Wide";
       }},
      {"directories first, pixel data after",
       [](ExifBuilder& b) {
         // The tail pads the block by 0x20000 bytes so that it counts as long although its
         // directories come first.
         b.text(Dir::Main, kMake, "Acme").shorts(Dir::Main, kOrientation, {6}).tail(0x20000);
         b.text(Dir::Exif, kDateTimeOriginal, "2021:07:04 18:30:05");
       },
       [](Metadata& m) {
         m.Make = "Acme";
         m.Orientation = 6;
         m.Captured = "2021-07-04T18:30:05";
       }},
      {"values too large to keep give way to the others",
       [](ExifBuilder& b) {
         // This value alone is 0x18000 bytes, more than 64 KiB. The 0x9000 and 0x8000 ones below
         // would each fit but together make 0x11000, so leaving out just the largest value is not
         // enough.
         b.at(Dir::Main, 0x10010).raw(Dir::Main, 0x8773, ExifBuilder::UNDEFINED, 0x18000, std::string(0x18000, 'p'));
         b.text(Dir::Main, kMake, "Acme").raw(Dir::Main, 0x02bc, ExifBuilder::BYTE, 0x9000, std::string(0x9000, 'x'));
         b.raw(Dir::Exif, 0x927c, ExifBuilder::UNDEFINED, 0x8000, std::string(0x8000, 'm'));
         // A value of more than four bytes is stored outside its entry and reached by an offset,
         // so it has to be carried along when the entry is kept.
         b.text(Dir::Exif, kLensModel, "Long lens name that does not fit in four bytes");
         b.rationals(Dir::Exif, kFNumber, {{28, 10}});
       },
       [](Metadata& m) {
         m.Make = "Acme";
         m.Lens = "Long lens name that does not fit in four bytes";
         m.Aperture = 2.8;
       }},
  };
  const Image img = fixtures::gradient(4, 4);
  for (const auto& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ", little-endian"));
      ExifBuilder b(big);
      c.tags(b);
      const std::string block = b.build();
      // Guards the case itself: a block that came out short would pass without testing long ones.
      ASSERT_GT(block.size(), 0x10000u);
      Metadata want;
      c.expect(want);
      EXPECT_EQ(readMetadata(block), want);
      // The same block is read again from inside containers. JPEG is left out because one
      // segment's 16-bit length cannot describe it.
      EXPECT_EQ(readMetadata(fixtures::png(img, block, true)), want);
      EXPECT_EQ(readMetadata(fixtures::webp(img, block, true)), want);
      // Without the encoder only this check is left out, and the rest of the case still counts.
      if (fixtures::heifEncoderAvailable()) {
        EXPECT_EQ(readMetadata(fixtures::heif(img, block)), want);
      }
    }
  }
}

// Overwrites width bytes in the block's byte order. For 0x20000001 and width 4 the first byte
// written is 0x20 when big-endian (shift 24) and 0x01 when little-endian (shift 0). The width must
// not exceed 4, the size of value, and at() throws when a position lies outside the block.
void patch(std::string& block, uint64_t at, uint32_t value, int width, bool big) {
  for (int i = 0; i < width; i++) {
    const int shift = 8 * (big ? width - 1 - i : i);
    block.at(at + i) = static_cast<char>((value >> shift) & 0xff);
  }
}

// Main: orientation, make, EXIF pointer, GPS pointer. EXIF: f-number, capture time. GPS: position.
ExifBuilder farCamera(bool big) {
  // Returns the builder and not the block, so that callers can also ask where each directory lies.
  // The damage cases address entries by index, so the order of the calls below matters: make is
  // entry 1 of the main directory, the f-number entry 0 of the EXIF one.
  ExifBuilder b(big);
  b.at(Dir::Main, 0x10010).shorts(Dir::Main, kOrientation, {6}).text(Dir::Main, kMake, "Acme");
  b.rationals(Dir::Exif, kFNumber, {{28, 10}}).text(Dir::Exif, kDateTimeOriginal, "2021:07:04 18:30:05");
  b.rationals(Dir::GPS, kLat, {{10, 1}, {0, 1}, {0, 1}}).rationals(Dir::GPS, kLon, {{20, 1}, {0, 1}, {0, 1}});
  return b;
}

// A directory starts with a two-byte entry count, followed by entries of 12 bytes each, so entry 1
// begins 14 bytes in.
uint64_t entryAt(const ExifBuilder& b, Dir d, int i) { return b.offsetOf(d) + 2 + 12 * i; }

// Damaged long blocks: lengths and offsets are checked in 64 bits before use, each directory is
// read once, and what is intact is still read.
TEST(LargeBlocks, DamageKeepsWhatIsIntact) {
  struct Case {
    const char* name;
    std::function<std::string(bool big)> block;
    std::function<void(Metadata&)> expect;
    // Zero leaves the size unchecked. The values used are 12 for the entry plus its outside data:
    // "Acme" with its zero byte is 5 bytes, padded to 6, and one rational is 8.
    size_t lost = 0;  // when set, the bytes the compact block loses with the damaged entry
  };
  // A 32-bit field of entry I of directory D, FIELD bytes into the entry, set to VALUE.
  auto entry = [](Dir d, int i, int field, uint32_t value) {
    // Captures by value, because the parameters of the outer lambda are gone by the time the case
    // runs.
    return [=](bool big) {
      const ExifBuilder b = farCamera(big);
      std::string block = b.build();
      patch(block, entryAt(b, d, i) + field, value, 4, big);
      return block;
    };
  };
  // Positions within a 12-byte entry: two bytes of tag and two of type, then the count at 4 and
  // the value or its offset at 8.
  constexpr int kCount = 4, kValue = 8;
  // The first two numbers look harmless once cut to 32 bits: 0xfffffffc plus 5 bytes of text ends
  // at 1, and 0x20000001 rationals of 8 bytes come to 8, the true size. The pointer back to the
  // main directory must not make it be read again as EXIF, so the f-number and capture time are
  // lost and the rest stays.
  const std::vector<Case> cases = {
      {"value offset that wraps in 32 bits", entry(Dir::Main, 1, kValue, 0xfffffffc),
       [](Metadata& m) {
         m.Orientation = 6;
         m.Aperture = 2.8;
         m.Captured = "2021-07-04T18:30:05";
         m.Latitude = 10;
         m.Longitude = 20;
       },
       12 + 6},
      {"value size that wraps in 32 bits", entry(Dir::Exif, 0, kCount, 0x20000001),
       [](Metadata& m) {
         m.Orientation = 6;
         m.Make = "Acme";
         m.Captured = "2021-07-04T18:30:05";
         m.Latitude = 10;
         m.Longitude = 20;
       },
       12 + 8},
      {"exif pointer back to the main directory", entry(Dir::Main, 2, kValue, farCamera(false).offsetOf(Dir::Main)),
       [](Metadata& m) {
         m.Orientation = 6;
         m.Make = "Acme";
         m.Latitude = 10;
         m.Longitude = 20;
       }},
      {"gps pointer past the end", entry(Dir::Main, 3, kValue, 0xfffffff0),
       [](Metadata& m) {
         m.Orientation = 6;
         m.Make = "Acme";
         m.Aperture = 2.8;
         m.Captured = "2021-07-04T18:30:05";
       }},
      {"main directory past the end",
       [](bool big) {
         std::string block = farCamera(big).build();
         // Byte 4 of the TIFF header holds the offset of the main directory. With that out of
         // range nothing can be reached, and the record stays empty.
         patch(block, 4, 0xfffffff0, 4, big);
         return block;
       },
       [](Metadata&) {}},
      {"cut inside the main directory",
       [](bool big) {
         const ExifBuilder b = farCamera(big);
         // Keeps entry 0 whole and six bytes of entry 1. Orientation sits inside its own entry and
         // survives; make and both pointers are lost.
         return b.build().substr(0, entryAt(b, Dir::Main, 1) + 6);
       },
       [](Metadata& m) { m.Orientation = 6; }},
      {"entry count far beyond the entries",
       [](bool big) {
         ExifBuilder b(big);
         // "Ac" with its zero byte takes three bytes and so stays inside its entry. The tail makes
         // the block long enough to count.
         b.shorts(Dir::Main, kOrientation, {6}).text(Dir::Main, kMake, "Ac").tail(0x10000);
         std::string block = b.build();
         // 0xffff entries of 12 bytes would need 786420 bytes, far more than the block has, so the
         // entries have to be bounded by the block's end and not by the count alone.
         patch(block, b.offsetOf(Dir::Main), 0xffff, 2, big);
         return block;
       },
       [](Metadata& m) {
         m.Orientation = 6;
         m.Make = "Ac";
       }},
  };
  for (const auto& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ", little-endian"));
      const std::string block = c.block(big);
      // Only a block above the limit exercises the long path; a shorter one would make the case
      // pass for the wrong reason.
      ASSERT_GT(block.size(), kExifReadLimit);
      Metadata want;
      c.expect(want);
      EXPECT_EQ(readMetadata(block), want);
      const auto compact = compactExifBlock(block);
      // Compaction gives a block exactly when there is something to read: a damaged block with no
      // usable field yields no value rather than an empty directory.
      EXPECT_EQ(compact.has_value(), want != Metadata{});
      if (compact) {
        EXPECT_LE(compact->size(), kExifReadLimit);
      }
      if (c.lost && compact) {
        // Compared with the compact form of the undamaged block, the difference must be exactly
        // the damaged entry and its data, so neither a leftover entry nor an extra loss goes
        // unnoticed.
        EXPECT_EQ(compact->size(), compactExifBlock(farCamera(big).build())->size() - c.lost);
      }
    }
  }
}

// Each container walk and the compaction, on every cut of a real file: what they return lies
// inside their input, and a compact block always fits what libexif reads.
TEST(ExifBlocks, EveryCutStaysInside) {
  using Walk = std::function<std::optional<std::string_view>(std::string_view, std::string&)>;
  // Gives the walks that need no buffer the same signature as the HEIF one, which takes a storage
  // string, so one loop can run them all.
  auto plain = [](auto walk) { return Walk([walk](std::string_view b, std::string&) { return walk(b); }); };
  const Image img = fixtures::gradient(8, 6);
  const std::string block = cameraBlock();
  std::vector<std::tuple<const char*, Walk, std::string>> cases = {
      {"jpeg", plain(exifInJPEG), fixtures::jpeg(img, {.Exif = block, .XMPFirst = true})},
      {"png", plain(exifInPNG), fixtures::png(img, block, true)},
      {"webp", plain(exifInWebP), fixtures::webp(img, block, true)},
      {"tiff", plain(exifInTIFF), fixtures::tiff(fixtures::quadrants(160, 112), 6, "Acme", true)},
      {"long block", plain(exifInTIFF), farCamera(false).build()},
  };
  if (fixtures::heifEncoderAvailable()) {
    cases.emplace_back("heif", Walk(exifInHEIF), fixtures::heif(img, block));
  }
  for (const auto& [name, walk, file] : cases) {
    SCOPED_TRACE(name);
    std::vector<size_t> cuts;
    // Cuts go byte by byte through the first 2048 bytes and the last 512, and in steps of 97
    // between them, which keeps long files affordable. The whole file, n equal to its size, is
    // among them.
    for (size_t n = 0; n <= file.size(); n += n < 2048 || n + 512 > file.size() ? 1 : 97) cuts.push_back(n);
    for (size_t n : cuts) {
      const std::string_view cut(file.data(), n);
      std::string storage;
      const auto found = walk(cut, storage);
      // Finding nothing is a valid answer for a cut file; the checks below apply to what is found.
      if (!found) continue;
      // A result may point into storage or into the cut itself. Comparing the start addresses
      // picks the buffer whose bounds apply.
      const std::string_view within = found->data() == storage.data() ? std::string_view(storage) : cut;
      ASSERT_TRUE(found->data() >= within.data() && found->data() + found->size() <= within.data() + within.size())
          << n;
      if (const auto compact = compactExifBlock(*found)) {
        ASSERT_LE(compact->size(), kExifReadLimit) << n;
      }
      // The record is ignored: what counts is that reading a partial block returns normally.
      readExifBlock(*found);
    }
  }
}

// ordered_json keeps fields in the order they are written, so the dumps can be compared as plain
// text.
TEST(MetadataJSON, OmitsEmptyAndAbsentFields) {
  Metadata bare;
  bare.Width = 640;
  bare.Height = 480;
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(), R"({"width":640,"height":480})");

  Metadata full = readMetadata(cameraBlock());
  full.Width = 3000;
  full.Height = 4000;
  // False and the zeros below are present values and must be written. Lens and focal length remain
  // unset and do not appear in the expected text.
  full.Flash = false;
  full.WhiteBalance = 0;
  full.Latitude = -1.5;
  full.Longitude = 2.25;
  full.Altitude = 0;
  // ISO is stored as a floating-point number and so prints as 400.0, whereas orientation and white
  // balance print as integers.
  EXPECT_EQ(nlohmann::ordered_json(full).dump(),
            R"({"width":3000,"height":4000,"orientation":6,"make":"Acme","camera":"Snap 5",)"
            R"("captured":"2021-07-04T18:30:05","offset":"+02:00","iso":400.0,"aperture":2.8,"exposure":0.004,)"
            R"("flash":false,"whiteBalance":0,"latitude":-1.5,"longitude":2.25,"altitude":0.0})");

  // An offset without a capture time is never written.
  Metadata stray;
  stray.Offset = "+01:00";
  EXPECT_FALSE(nlohmann::json(stray).contains("offset"));

  // The stored form reads back into the same record.
  EXPECT_EQ(nlohmann::json(full).get<Metadata>(), full);
}

}  // namespace
}  // namespace ondalux::media

namespace ondalux::media {
namespace {

// A TIFF photo is its own EXIF block: its main directory's tags are the camera's.
TEST(ExifPayload, TIFFPhotoFile) {
  // The 8 passed to the fixture is the orientation, which must come back along with the make.
  const std::string file = fixtures::tiff(fixtures::gradient(8, 8), 8, "Acme");
  const Metadata m = readMetadata(file);
  EXPECT_EQ(m.Make, "Acme");
  EXPECT_EQ(m.Orientation, 8);
}

}  // namespace
}  // namespace ondalux::media
