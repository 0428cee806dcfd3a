/*
 * Checks the terrain grid (photos counted by two metadata values, then smoothed) and the photo map
 * (filters, positions and hot spots) against worked numbers and against slower reference code.
 * Stored metadata text goes through Places to become PhotoPlace values, which MakeTerrain or Map
 * then turns into results; TerrainBuilder takes the same texts directly and has to end with the
 * same terrain. Two references are written here: fullRead takes the values from a complete JSON
 * parse, and plainTerrain computes the grid step by step. The random tests use fixed seeds, so a
 * failing input comes back on the next run with the same standard library.
 */
#include "library/terrain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "media/exif.h"

namespace ondalux::library {
namespace {

// Fields other than these two stay empty, so a photo lacking either value gives no sample when the
// axes are iso and aperture.
PhotoPlace photo(std::optional<double> iso, std::optional<double> aperture) {
  PhotoPlace p;
  p.ISO = iso;
  p.Aperture = aperture;
  return p;
}

TEST(Terrain, GridSizeFollowsTheRequestedWidth) {
  struct Case {
    int64_t requested, width, height;
  };
  // The width is held to 20..80 and the height is three quarters of it, rounded down but not below
  // 20. So 27 gives 81 / 4 = 20, 28 gives 84 / 4 = 21, and 100 is first cut to 80 and gives 60.
  for (auto c : std::vector<Case>{{0, 20, 20},
                                  {5, 20, 20},
                                  {27, 27, 20},
                                  {28, 28, 21},
                                  {40, 40, 30},
                                  {79, 79, 59},
                                  {80, 80, 60},
                                  {100, 80, 60}}) {
    // Even with no photos the grid is allocated at full size, so the sizes can be checked without
    // any sample.
    Terrain t = MakeTerrain({}, "iso", "aperture", c.requested);
    EXPECT_EQ(t.Width, c.width) << c.requested;
    EXPECT_EQ(t.Height, c.height) << c.requested;
    EXPECT_EQ(t.Bins.size(), std::size_t(c.width * c.height));
    EXPECT_EQ(t.Heights.size(), t.Bins.size());
  }
}

TEST(Terrain, BinsAtTheEdgesAndDegenerateRanges) {
  // One sample: counted, nothing binned.
  Terrain t = MakeTerrain({photo(100, 2), photo(std::nullopt, 4), photo(200, std::nullopt)}, "iso", "aperture", 20);
  EXPECT_EQ(t.Samples, 1);
  EXPECT_EQ(t.Peak, 0);
  // The range stays at zero although the one sample has x = 100, because ranges are set only from
  // two samples on.
  EXPECT_EQ(t.XRange, (std::array<double, 2>{0, 0}));

  // Identical samples: no cell is filled.
  t = MakeTerrain({photo(100, 2), photo(100, 2)}, "iso", "aperture", 20);
  EXPECT_EQ(t.Samples, 2);
  EXPECT_EQ(t.Peak, 0);
  // All 400 cells of the 20 × 20 grid are empty, yet the range is filled in: two samples are
  // enough for a range, but with no spread on either axis there is nothing to bin.
  EXPECT_EQ(std::count(t.Bins.begin(), t.Bins.end(), 0), 400);
  EXPECT_EQ(t.XRange, (std::array<double, 2>{100, 100}));

  // The same x: column W/2, the z extremes in the first and last rows.
  t = MakeTerrain({photo(100, 2), photo(100, 8)}, "iso", "aperture", 40);
  EXPECT_EQ(t.Peak, 1);
  // Cells are stored row by row, z giving the row and x the column. With width 40 the height is
  // 30, so z = 2 falls in row 0, and z = 8 computes to row 30 and is brought back to 29.
  EXPECT_EQ(t.Bins[0 * 40 + 20], 1);
  EXPECT_EQ(t.Bins[29 * 40 + 20], 1);
  EXPECT_EQ(t.ZRange, (std::array<double, 2>{2, 8}));

  // The largest x lands in the last column; heights are 3 × 3 means over the grid's cells.
  t = MakeTerrain({photo(0, 0), photo(0, 0), photo(50, 0), photo(100, 10)}, "iso", "aperture", 20);
  // On this 20 × 20 grid x = 50 falls in column 50 * 20 / 100 = 10, and x = 100 computes to 20,
  // which is held to 19. The two photos at 0, 0 share cell 0 and make the peak 2.
  EXPECT_EQ(t.Peak, 2);
  EXPECT_EQ(t.Bins[0], 2);
  EXPECT_EQ(t.Bins[10], 1);
  EXPECT_EQ(t.Bins[19 * 20 + 19], 1);
  // A height is the sum of the neighbouring bins divided by the cells that exist and by the peak,
  // so it stays within 0..1. Here cell 0 adds 2 over 4 cells, giving 2 / (4 * 2) = 0.25.
  EXPECT_DOUBLE_EQ(t.Heights[0], 2.0 / (4 * 2));           // corner: 4 cells
  EXPECT_DOUBLE_EQ(t.Heights[11], 1.0 / (6 * 2));          // edge: 6 cells
  EXPECT_DOUBLE_EQ(t.Heights[1 * 20 + 1], 2.0 / (9 * 2));  // inside: 9 cells
  EXPECT_DOUBLE_EQ(t.Heights[18 * 20 + 18], 1.0 / (9 * 2));
  EXPECT_DOUBLE_EQ(t.Heights[5 * 20 + 5], 0);
}

TEST(Terrain, AxisValuesFromTheMetadata) {
  PhotoPlace p;
  p.Exposure = 1.0 / 250;
  p.Captured = "2024-03-01T14:30:59";
  p.Camera = "Beta";
  p.FocalLength = 35;
  std::vector<std::string> cameras = {"Alpha", "Beta"};
  // Exposure is put on a base 2 logarithm, one unit for each doubling of the time: log2(1 / 250)
  // is about -7.966.
  EXPECT_NEAR(*axis("exposure", cameras, p), -7.966, 1e-3);
  // The hour axis counts hours and minutes and drops the seconds: 14:30:59 gives 14 + 30 / 60 =
  // 14.5. The date axis below keeps them.
  EXPECT_DOUBLE_EQ(*axis("hour", cameras, p), 14.5);
  // Dates are days since 1970-01-01 with the time of day as a fraction; 2024-03-01 is day 19783.
  EXPECT_NEAR(*axis("date", cameras, p), 19783 + (14 * 3600 + 30 * 60 + 59) / 86400.0, 1e-9);
  // A camera's value is its zero-based position in the sorted list passed in, so it has meaning
  // only together with that list.
  EXPECT_EQ(*axis("camera", cameras, p), 1);
  EXPECT_EQ(*axis("focal", cameras, p), 35);
  EXPECT_FALSE(axis("iso", cameras, p));
  EXPECT_FALSE(axis("colour", cameras, p));

  // Only the exact form YYYY-MM-DDTHH:MM:SS with a real calendar day and time counts. A bad date
  // also takes away the hour, even where the hour itself could be read, as in 2024-02-30T10:00:00.
  for (const char* bad : {"", "2024-03-01", "2024-02-30T10:00:00", "2023-02-29T10:00:00", "2024-03-01 14:30:59",
                          "2024-13-01T10:00:00", "2024-03-01T24:00:00", "2024-03-01T14:30:59Z"}) {
    p.Captured = bad;
    EXPECT_FALSE(axis("date", cameras, p)) << bad;
    EXPECT_FALSE(axis("hour", cameras, p)) << bad;
  }
  p.Captured = "2024-02-29T00:00:00";
  EXPECT_TRUE(axis("date", cameras, p));
  // Zero has no logarithm, so such an exposure counts as missing instead of putting an infinite
  // value into the range.
  p.Exposure = 0;
  EXPECT_FALSE(axis("exposure", cameras, p));

  // Cameras are listed sorted, and null when no photo names one.
  Terrain t = MakeTerrain({p, PhotoPlace{}}, "camera", "hour", 20);
  EXPECT_EQ(nlohmann::ordered_json(t)["cameras"], nlohmann::ordered_json::array({"Beta"}));
  EXPECT_TRUE(nlohmann::ordered_json(MakeTerrain({PhotoPlace{}}, "iso", "iso", 20))["cameras"].is_null());
}

TEST(Terrain, PlacesReadTheStoredMetadata) {
  catalog::PhotoFacts f{"id", "a.jpg", "cat", "Cats",
                        R"({"width":10,"height":5,"camera":"X100","captured":"2024-01-02T03:04:05","iso":200,)"
                        R"("aperture":2.8,"exposure":0.004,"focalLength":23,"latitude":-33.9,"longitude":151.2,)"
                        R"("extra":{"iso":1}})"};
  // Unreadable metadata must not drop the photo: it keeps its place in the result and its name,
  // and only the metadata values stay empty.
  catalog::PhotoFacts broken{"id2", "b.jpg", "", "", "{not json"};
  auto places = Places({f, broken});
  // An assertion that stops the test is needed here, as the lines below index into the vector.
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].Camera, "X100");
  EXPECT_EQ(places[0].Captured, "2024-01-02T03:04:05");
  EXPECT_EQ(places[0].ISO, 200);
  EXPECT_EQ(places[0].Aperture, 2.8);
  EXPECT_EQ(places[0].Exposure, 0.004);
  EXPECT_EQ(places[0].FocalLength, 23);
  EXPECT_EQ(places[0].Latitude, -33.9);
  EXPECT_EQ(places[0].Longitude, 151.2);
  EXPECT_EQ(places[0].CategoryName, "Cats");
  EXPECT_EQ(places[1].Name, "b.jpg");
  EXPECT_FALSE(places[1].ISO);

  // The flat form the catalog writes, and the forms only a full reader gets right.
  struct Case {
    const char* json;
    std::string camera;
    std::optional<double> iso, latitude;
  };
  // A repeated key takes its last value (100, then 200, gives 200), and a key inside a nested
  // value does not count. Text after the closing brace makes the whole metadata invalid, so the
  // iso already seen is discarded too. The latitude without a longitude is kept, since a position
  // is judged only when both are present.
  for (const auto& c : std::vector<Case>{
           {R"({"camera":"X","iso":1e3,"latitude":-0.5,"flash":false,"lens":null,"ok":true})", "X", 1000, -0.5},
           {R"( { "camera" : "A\"B" , "iso" : 200 } )", "A\"B", 200, std::nullopt},
           {R"({"camera":"Caf\u00e9","other":[1,{"iso":5}],"iso":64})", "Caf\xc3\xa9", 64, std::nullopt},
           {R"({"iso":100,"iso":200})", "", 200, std::nullopt},
           {R"({"iso":100} trailing)", "", std::nullopt, std::nullopt},
           {R"({})", "", std::nullopt, std::nullopt},
       }) {
    auto p = Places({{"i", "n", "", "", c.json}})[0];
    EXPECT_EQ(p.Camera, c.camera) << c.json;
    EXPECT_EQ(p.ISO, c.iso) << c.json;
    EXPECT_EQ(p.Latitude, c.latitude) << c.json;
  }
}

// The terrain as defined, written plainly: a sorted set of cameras, each photo's values through
// axis(), then the counts and the 3 × 3 means.
Terrain plainTerrain(const std::vector<PhotoPlace>& photos, const std::string& x, const std::string& z, int64_t width) {
  // This is the reference for MakeTerrain and favours plainness over speed. It shares axis() with
  // the tests, so mistakes in axis() would not show up in the comparison; the test of axis values
  // covers those.
  Terrain t;
  t.Width = std::clamp<int64_t>(width, 20, 80);
  // The same as the larger of 20 and 3 * width / 4: 84 is the first product whose quarter exceeds
  // 20.
  t.Height = 3 * t.Width > 83 ? (3 * t.Width) / 4 : 20;
  t.Bins.assign(std::size_t(t.Width * t.Height), 0);
  t.Heights.assign(t.Bins.size(), 0.0);
  std::set<std::string> names;
  for (const auto& p : photos)
    if (!p.Camera.empty()) names.insert(p.Camera);
  std::vector<std::string> cameras(names.begin(), names.end());
  // Left unset when no photo names a camera, so that the JSON holds null and not an empty list.
  if (!cameras.empty()) t.Cameras = cameras;
  std::vector<std::pair<double, double>> samples;
  for (const auto& p : photos) {
    auto xv = axis(x, cameras, p), zv = axis(z, cameras, p);
    if (xv && zv) samples.emplace_back(*xv, *zv);
  }
  t.Samples = int64_t(samples.size());
  // Samples is already set at this point, so a single sample is still reported while ranges, bins
  // and heights keep their zeros.
  if (samples.size() < 2) return t;
  double minX = samples[0].first, maxX = minX, minZ = samples[0].second, maxZ = minZ;
  for (const auto& [sx, sz] : samples) {
    minX = std::min(minX, sx), maxX = std::max(maxX, sx), minZ = std::min(minZ, sz), maxZ = std::max(maxZ, sz);
  }
  t.XRange = {minX, maxX};
  t.ZRange = {minZ, maxZ};
  if (minX == maxX && minZ == maxZ) return t;
  // Maps a value to one of n cells. The largest value computes to n itself and is held to n - 1;
  // without spread the middle cell n / 2 is used, which also avoids dividing by zero. The
  // comparison with MakeTerrain is exact, so another order of multiplying and dividing could round
  // a value into the next cell and fail the test.
  auto cell = [](double v, double lo, double hi, int64_t n) {
    return hi == lo ? n / 2 : std::min<int64_t>(int64_t((v - lo) * double(n) / (hi - lo)), n - 1);
  };
  for (const auto& [sx, sz] : samples) {
    auto& bin = t.Bins[std::size_t(cell(sz, minZ, maxZ, t.Height) * t.Width + cell(sx, minX, maxX, t.Width))];
    t.Peak = std::max(t.Peak, ++bin);
  }
  for (int64_t r = 0; r < t.Height; ++r)
    for (int64_t c = 0; c < t.Width; ++c) {
      int64_t sum = 0, count = 0;
      for (int64_t rr = r - 1; rr <= r + 1; ++rr)
        for (int64_t cc = c - 1; cc <= c + 1; ++cc)
          if (rr >= 0 && rr < t.Height && cc >= 0 && cc < t.Width)
            sum += t.Bins[std::size_t(rr * t.Width + cc)], ++count;
      // Peak is at least 1 here, because two or more samples have each been put in a cell, so the
      // division is defined. Count is 4 at a corner, 6 along an edge and 9 inside.
      t.Heights[std::size_t(r * t.Width + c)] = double(sum) / (double(count) * double(t.Peak));
    }
  return t;
}

TEST(Terrain, EqualsThePlainDefinitionOnRandomPhotos) {
  // Few cameras and more than a short list holds; gaps in every value; dates that do not parse.
  for (int cameraCount : {3, 70}) {
    std::mt19937 rng(uint32_t(11 + cameraCount));
    // Hours 24 and 25 are drawn on purpose to give dates that do not parse; days 1 to 31 all exist
    // in January.
    std::uniform_int_distribution<int> pick(0, 9), camera(0, cameraCount - 1), day(1, 31), hour(0, 25);
    std::uniform_real_distribution<double> value(0.5, 40);
    std::vector<PhotoPlace> photos(3000);
    for (auto& p : photos) {
      auto maybe = [&] { return pick(rng) == 0 ? std::optional<double>() : std::optional<double>(value(rng)); };
      p.ISO = maybe(), p.Aperture = maybe(), p.FocalLength = maybe();
      // About one exposure in ten is zero, which is present but has no logarithm, unlike the empty
      // values from maybe().
      p.Exposure = pick(rng) == 1 ? std::optional<double>(0) : maybe();
      if (pick(rng) != 0) p.Camera = "Camera " + std::to_string(camera(rng));
      char captured[32];
      std::snprintf(captured, sizeof captured, "2024-01-%02dT%02d:30:00", day(rng), hour(rng));
      if (pick(rng) != 0) p.Captured = captured;
    }
    // The last name is no axis at all, so pairs with it have no samples and exercise the early
    // return.
    const std::vector<std::string> axes = {"iso", "aperture", "focal", "exposure", "date", "hour", "camera", "colour"};
    for (const auto& x : axes) {
      for (const auto& z : axes) {
        for (int64_t width : {20, 57}) {
          Terrain fast = MakeTerrain(photos, x, z, width), plain = plainTerrain(photos, x, z, width);
          // Comparing the JSON checks the fields that are written out in one step and prints both
          // terrains on failure.
          EXPECT_EQ(nlohmann::ordered_json(fast), nlohmann::ordered_json(plain)) << x << " " << z << " " << cameraCount;
        }
      }
    }
  }
}

// The full reader's values of one metadata text, as the terrain and the map define them.
PhotoPlace fullRead(const std::string& text) {
  PhotoPlace want;
  // The false turns exceptions off, so malformed text gives a discarded value. A number too large
  // for a double, such as 1e400, is a parse error in this library as well, and so discards the
  // whole text even under a key that is not wanted.
  auto meta = nlohmann::json::parse(text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return want;
  // The contains test has to come first: on a non-const object, operator[] would insert a null for
  // a missing key. A value of another type counts as missing.
  auto textOf = [&](const char* key) {
    return meta.contains(key) && meta[key].is_string() ? meta[key].get<std::string>() : std::string();
  };
  auto numberOf = [&](const char* key) {
    return meta.contains(key) && meta[key].is_number() ? std::optional<double>(meta[key].get<double>())
                                                       : std::optional<double>();
  };
  want.Camera = textOf("camera"), want.Captured = textOf("captured");
  want.ISO = numberOf("iso"), want.Aperture = numberOf("aperture"), want.Exposure = numberOf("exposure");
  want.FocalLength = numberOf("focalLength"), want.Altitude = numberOf("altitude");
  want.Latitude = numberOf("latitude"), want.Longitude = numberOf("longitude");
  // Both coordinates go together, so half a position is not left behind by a failed check. The
  // altitude takes part in the check and is itself kept.
  if (want.Latitude && want.Longitude && !media::isPosition(*want.Latitude, *want.Longitude, want.Altitude))
    want.Latitude = want.Longitude = std::nullopt;
  return want;
}

TEST(Terrain, PlacesEqualAFullReaderOnRandomMetadata) {
  // Texts with quotes and backslashes anywhere (and cut short), numbers of every form, nested values.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 9), length(0, 12);
  // Ten entries, one for each number pick can draw; a shorter list would be read past its end. The
  // two-byte é is one entry, so the texts stay valid UTF-8, which dump() requires.
  const std::vector<std::string> letters = {"a", "b", "\"", "\\", "/", " ", "\t", "\xc3\xa9", "z", "\n"};
  auto text = [&] {
    std::string s;
    for (int i = length(rng); i > 0; --i) s += letters[std::size_t(pick(rng))];
    return s;
  };
  const std::vector<std::string> keys = {"camera",      "captured", "iso",       "aperture", "exposure",
                                         "focalLength", "latitude", "longitude", "altitude", "make"};
  std::vector<catalog::PhotoFacts> facts;
  for (int i = 0; i < 2000; ++i) {
    // This JSON type keeps its keys sorted, so the written order is alphabetical, with altitude
    // ahead of latitude and longitude, and not the order of the keys list.
    nlohmann::json meta = nlohmann::json::object();
    for (const auto& key : keys) {
      switch (pick(rng)) {
        case 0:
          break;
        case 1:
          meta[key] = text();
          break;
        case 2:
          meta[key] = nlohmann::json::array({1, text()});
          break;
        case 3:
          meta[key] = pick(rng) - 3;
          break;
        default:
          meta[key] = std::uniform_real_distribution<double>(-80, 80)(rng);
      }
    }
    std::string json = meta.dump();
    // Half of the text always lacks the closing brace, so the expected result is a photo with no
    // values, however many complete members come before the cut.
    if (pick(rng) == 0) json = json.substr(0, json.size() / 2);
    facts.push_back({std::to_string(i), "n", "", "", json});
  }
  auto places = Places(facts);
  ASSERT_EQ(places.size(), facts.size());
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const PhotoPlace want = fullRead(facts[i].Metadata);
    const auto& got = places[i];
    EXPECT_EQ(got.Camera, want.Camera) << facts[i].Metadata;
    EXPECT_EQ(got.Captured, want.Captured) << facts[i].Metadata;
    EXPECT_EQ(got.ISO, want.ISO) << facts[i].Metadata;
    EXPECT_EQ(got.Aperture, want.Aperture) << facts[i].Metadata;
    EXPECT_EQ(got.Exposure, want.Exposure) << facts[i].Metadata;
    EXPECT_EQ(got.FocalLength, want.FocalLength) << facts[i].Metadata;
    EXPECT_EQ(got.Altitude, want.Altitude) << facts[i].Metadata;
    EXPECT_EQ(got.Latitude, want.Latitude) << facts[i].Metadata;
    EXPECT_EQ(got.Longitude, want.Longitude) << facts[i].Metadata;
  }
}

// A value and its sign: 0 and -0 are equal as numbers, not on the page.
std::string shown(const std::optional<double>& v) { return v ? nlohmann::json(*v).dump() : "none"; }

TEST(Terrain, PlacesReadNumbersAsAFullReaderDoes) {
  // Forms a conversion routine accepts and JSON does not, values out of range wanted or not, and
  // the signs of zero.
  for (const std::string& json : std::vector<std::string>{
           R"({"iso":-0,"aperture":-0.0,"exposure":0e5})",
           R"({"iso":01})",
           R"({"iso":1.})",
           R"({"iso":.5})",
           R"({"iso":-.5})",
           R"({"iso":-nan})",
           R"({"iso":-inf})",
           R"({"iso":-infinity})",
           R"({"iso":1e})",
           R"({"iso":1e+})",
           R"({"iso":-})",
           R"({"iso":1E+2,"aperture":2.5e-1})",
           R"({"iso":1e400})",
           R"({"iso":100,"width":1e400})",
           R"({"iso":100,"width":-1e309})",
           R"({"iso":100,"width":1e-400})",
           R"({"iso":100,"width":)" + std::string(400, '9') + "}",
           R"({"iso":100,"width":0.)" + std::string(400, '0') + "1}",
           R"({"iso":)" + std::string(320, '1') + "}",
           R"({"iso":18446744073709551616,"aperture":-9223372036854775809,"exposure":9007199254740993})",
       }) {
    PhotoPlace got = Places({{"i", "n", "", "", json}})[0], want = fullRead(json);
    EXPECT_EQ(shown(got.ISO), shown(want.ISO)) << json;
    EXPECT_EQ(shown(got.Aperture), shown(want.Aperture)) << json;
    EXPECT_EQ(shown(got.Exposure), shown(want.Exposure)) << json;
  }
}

// Metadata texts of every odd form: the flat form the catalog writes, escapes in wanted and
// unwanted texts, repeated and escaped keys, nested values, malformed numbers, values out of
// range, other top-level values and texts cut short.
std::vector<std::string> oddMetadata(std::size_t count, int cameras, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 19), camera(0, cameras - 1), day(1, 31), hour(0, 25);
  std::uniform_real_distribution<double> value(0.5, 40);
  const std::vector<std::string> odd = {R"("iso":-0)",
                                        R"("iso":01)",
                                        R"("aperture":1.)",
                                        R"("focalLength":-nan)",
                                        R"("width":1e400)",
                                        R"("width":1e-400)",
                                        R"("make":"a\"b\\c")",
                                        R"("camera":"Caf\u00e9")",
                                        R"("\u0069so":7)",
                                        R"("iso":3,"iso":9)",
                                        R"("extra":{"iso":1})",
                                        R"("list":[1,"x",{"a":null}])",
                                        R"("exposure":0)",
                                        R"("exposure":-0.5)",
                                        R"("captured":"2024-02-29T10:00:00")",
                                        R"("ok":true)",
                                        R"("no":false)",
                                        R"("none":null)",
                                        R"("captured":"2024-02-30T10:00:00")"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::string> members;
    auto number = [&](const char* key) {
      if (pick(rng) > 2) members.push_back("\"" + std::string(key) + "\":" + nlohmann::json(value(rng)).dump());
    };
    number("aperture"), number("exposure"), number("focalLength"), number("iso");
    if (pick(rng) > 1) members.push_back(R"("camera":"Camera )" + std::to_string(camera(rng)) + "\"");
    char captured[48];
    std::snprintf(captured, sizeof captured, R"("captured":"2024-01-%02dT%02d:30:00")", day(rng), hour(rng));
    if (pick(rng) > 1) members.push_back(captured);
    // There are 19 entries and pick draws 0 to 19, so the remainder brings 19 back to the first
    // one.
    if (pick(rng) < 6) members.push_back(odd[std::size_t(pick(rng)) % odd.size()]);
    // An odd member may repeat a key already present. Shuffling puts it before or after the
    // regular one, so both orders of the last value winning are met.
    std::shuffle(members.begin(), members.end(), rng);
    std::string json = "{";
    for (std::size_t m = 0; m < members.size(); ++m) json += (m ? "," : "") + members[m];
    json += "}";
    switch (pick(rng)) {
      case 0:
        json = json.substr(0, json.size() / 2);
        break;
      case 1:
        json = " \n" + json + "\t";
        break;
      case 2:
        // Valid JSON, but not an object at the top level, so no values may be taken from inside
        // it.
        json = "[" + json + "]";
        break;
      default:
        break;
    }
    out.push_back(json);
  }
  return out;
}

TEST(Terrain, BuilderEqualsMakeTerrainOfPlaces) {
  // Fewer photos than one run of the readers, several runs and a part of one; few cameras and
  // more than a short list holds.
  const std::vector<std::string> axes = {"iso", "aperture", "focal", "exposure", "date", "hour", "camera", "colour"};
  // The count also serves as the seed of the texts. The empty set checks that finish() works
  // without a single add().
  for (auto [count, cameras] : std::vector<std::pair<std::size_t, int>>{{0, 3}, {1, 3}, {300, 3}, {2777, 70}}) {
    std::vector<std::string> texts = oddMetadata(count, cameras, uint32_t(count));
    std::vector<catalog::PhotoFacts> facts;
    for (const auto& text : texts) facts.push_back({"i", "n", "", "", text});
    const std::vector<PhotoPlace> places = Places(facts);
    // Places is compared with the full reader first, so that a later difference between the two
    // terrains points at the builder or the grid and not at the reading.
    for (std::size_t i = 0; i < count; ++i) {
      PhotoPlace want = fullRead(texts[i]);
      EXPECT_EQ(places[i].Camera, want.Camera) << texts[i];
      EXPECT_EQ(places[i].Captured, want.Captured) << texts[i];
      EXPECT_EQ(shown(places[i].ISO), shown(want.ISO)) << texts[i];
      EXPECT_EQ(shown(places[i].Aperture), shown(want.Aperture)) << texts[i];
      EXPECT_EQ(shown(places[i].Exposure), shown(want.Exposure)) << texts[i];
      EXPECT_EQ(shown(places[i].FocalLength), shown(want.FocalLength)) << texts[i];
    }
    for (const auto& x : axes) {
      for (const auto& z : axes) {
        // Axes and width are fixed at construction, so each pair of axes needs its own builder fed
        // with all the texts again.
        TerrainBuilder builder(x, z, 33);
        for (const auto& text : texts) builder.add(text);
        // Dumped texts: the page sees -0 and 0 apart.
        EXPECT_EQ(nlohmann::ordered_json(builder.finish()).dump(),
                  nlohmann::ordered_json(MakeTerrain(places, x, z, 33)).dump())
            << x << " " << z << " " << count;
      }
    }
  }
}

// Photos catalogued before positions were checked may hold a camera's 0/1 GPS values: both
// readers of the stored metadata treat 0, 0 without altitude as no position.
TEST(Terrain, StoredZeroZeroWithoutAltitudeIsNoPosition) {
  struct Case {
    const char* json;
    bool located;
  };
  // Any altitude, even 0, makes 0, 0 a position, and so does one coordinate other than zero; -0.0
  // counts as zero. Latitude and longitude must be present or absent together.
  for (const auto& c : std::vector<Case>{
           {R"({"width":1,"height":1,"latitude":0,"longitude":0})", false},
           {R"({"width":1,"height":1,"latitude":-0.0,"longitude":0.0})", false},
           {R"({"latitude":0,"longitude":0,"other":[1]})", false},  // the full reader's path
           {R"({"latitude":0,"longitude":0,"altitude":12})", true},
           {R"({"latitude":0,"longitude":0.25})", true},
           {R"({"latitude":0,"longitude":0,"altitude":0,"other":[1]})", true},
       }) {
    auto p = Places({{"i", "n", "", "", c.json}})[0];
    EXPECT_EQ(p.Latitude.has_value(), c.located) << c.json;
    EXPECT_EQ(p.Longitude.has_value(), c.located) << c.json;
  }
}

// A photo at LAT, LON, optionally NORTH metres further north.
PhotoPlace at(const std::string& id, double lat, double lon, double north = 0) {
  PhotoPlace p;
  p.ID = id;
  p.Name = id + ".jpg";
  // Metres along a meridian become degrees on a sphere of radius 6,371,000 m: 100 m is about
  // 0.0009°. Only the latitude moves, so the distance between two such photos is NORTH itself at
  // any longitude.
  p.Latitude = lat + north / 6'371'000.0 * 180 / M_PI;
  p.Longitude = lon;
  return p;
}

// Lets a test build a filter with a few changed fields inside a single expression, leaving the
// others at their defaults.
MapFilter filter(const std::function<void(MapFilter&)>& set) {
  MapFilter f;
  set(f);
  return f;
}
const MapFilter kHotspots = filter([](MapFilter& f) { f.Hotspots = true; });

TEST(PhotoMap, FiltersAndCounts) {
  PhotoPlace a = at("a", 10, 10), b = at("b", 20, 20), c = at("c", 30, 30), none;
  a.Category = "k1", a.CategoryName = "Cats", a.Camera = "Alpha", a.Captured = "2024-01-01T00:00:00";
  b.Camera = "Beta", b.Captured = "2023-12-31T23:59:59";
  c.Camera = "Alpha";
  none.ID = "n", none.Camera = "Gamma";
  std::map<std::string, std::vector<PhotoTag>> tags = {{"a", {{"Cats", "scene"}}}, {"b", {{"cat", "scene"}}}};
  common::Context ctx;
  auto ids = [](const PhotoMap& m) {
    std::vector<std::string> out;
    for (const auto& p : m.Photos) out.push_back(p.ID);
    return out;
  };

  // The photo without a position counts in Total only: it is missing from the photos, and its
  // camera Gamma is not offered in the list.
  PhotoMap m = Map(ctx, {a, b, c, none}, nullptr, {});
  EXPECT_EQ(m.Total, 4);
  EXPECT_EQ(m.Geolocated, 3);
  EXPECT_EQ(m.Cameras, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(ids(m), (std::vector<std::string>{"a", "b", "c"}));
  // The map carries the category's name, while the category filter below selects by its key, k1.
  EXPECT_EQ(m.Photos[0].Category, "Cats");
  EXPECT_EQ(m.Photos[0].Date, "2024-01-01");
  EXPECT_EQ(m.Photos[2].Date, "");

  // Both date limits include their own day: a, at midnight, passes From, and b, at 23:59:59,
  // passes To. The undated c passes either one.
  EXPECT_EQ(ids(Map(ctx, {a, b, c}, nullptr, filter([](MapFilter& f) { f.From = "2024-01-01"; }))),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(Map(ctx, {a, b, c}, nullptr, filter([](MapFilter& f) { f.To = "2023-12-31"; }))),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids(Map(ctx, {a, b, c}, nullptr, filter([](MapFilter& f) { f.Categories = {"k1"}; }))),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(Map(ctx, {a, b, c}, nullptr, filter([](MapFilter& f) { f.Cameras = {"Alpha"}; }))),
            (std::vector<std::string>{"a", "c"}));
  // CAT finds a, tagged Cats, and b, tagged cat: letter case is ignored and part of a label is
  // enough. The photo c has no tags and drops out.
  EXPECT_EQ(ids(Map(ctx, {a, b, c}, &tags, filter([](MapFilter& f) { f.Tag = "CAT"; }))),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(Map(ctx, {a, b, c}, &tags, filter([](MapFilter& f) { f.Tag = "dog"; }))), std::vector<std::string>{});

  nlohmann::ordered_json j = Map(ctx, {}, nullptr, kHotspots);
  // Empty results are written as empty lists, not null, and the order of the keys is part of the
  // check.
  EXPECT_EQ(j.dump(), R"({"total":0,"geolocated":0,"photos":[],"hotspots":[],"cameras":[]})");
}

TEST(PhotoMap, FilterFromThePage) {
  auto f = nlohmann::ordered_json::parse(R"({"categories":["k"],"cameras":["A"],"from":"2024-01-01","to":"",)"
                                         R"("tag":"cat","hotspots":true})")
               .get<MapFilter>();
  EXPECT_EQ(f.Categories, std::vector<std::string>{"k"});
  EXPECT_EQ(f.Cameras, std::vector<std::string>{"A"});
  EXPECT_EQ(f.From, "2024-01-01");
  EXPECT_EQ(f.Tag, "cat");
  EXPECT_TRUE(f.Hotspots);
  // A JSON null stands for no filter and gives the defaults instead of an error.
  EXPECT_FALSE(nlohmann::ordered_json(nullptr).get<MapFilter>().Hotspots);
  // A wrong type at the top level or in a field must end in the program's own error with one fixed
  // message, not in an exception of the JSON library.
  for (const char* bad : {R"("3f2a")", "[]", R"({"tag":3})", R"({"categories":"k"})", R"({"hotspots":"yes"})"}) {
    try {
      nlohmann::ordered_json::parse(bad).get<MapFilter>();
      ADD_FAILURE() << bad;
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "invalid map filter") << bad;
    }
  }
}

TEST(PhotoMap, HotspotsGroupPhotosWithinAbout500Metres) {
  common::Context ctx;
  auto spots = [&](std::vector<PhotoPlace> photos) { return Map(ctx, photos, nullptr, kHotspots).Hotspots; };

  auto near = spots({at("a", 48.85, 2.35), at("b", 48.85, 2.35, 100)});
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].Count, 2);
  // The centre lies midway between the two photos, so the radius is 50 m, half their distance.
  EXPECT_NEAR(near[0].Radius, 50, 1e-6);
  EXPECT_NEAR(near[0].Lat, 48.85 + 50 / 6'371'000.0 * 180 / M_PI, 1e-9);
  EXPECT_NEAR(near[0].Lon, 2.35, 1e-9);

  // A photo with no other in reach makes no hot spot, so two distant photos give an empty list.
  EXPECT_TRUE(spots({at("a", 48.85, 2.35), at("b", 48.85, 2.35, 2000)}).empty());
  EXPECT_EQ(spots({at("a", 0, 0), at("b", 0, 0, 499)}).size(), 1u);
  EXPECT_TRUE(spots({at("a", 0, 0), at("b", 0, 0, 501)}).empty());

  // Across the antimeridian (about 110 m apart) and around a pole.
  auto across = spots({at("a", 0, 179.9995), at("b", 0, -179.9995)});
  ASSERT_EQ(across.size(), 1u);
  // The centre lies on the antimeridian, where 180 and -180 are the same place, hence the absolute
  // value. A plain mean of the two longitudes would give 0, on the other side of the globe.
  EXPECT_NEAR(std::abs(across[0].Lon), 180, 1e-6);
  EXPECT_EQ(spots({at("a", 89.999, 0), at("b", 89.999, 180)}).size(), 1u);

  // Members join the group of the first photo that reaches them: a chain 400 m apart makes
  // groups of the first two and the next two, with the radius of the farthest member.
  auto chain = spots({at("a", 0, 0), at("b", 0, 0, 400), at("c", 0, 0, 800), at("d", 0, 0, 1200)});
  // The second photo is within 500 m of the third as well, but already belongs to the first group.
  // The centres therefore lie at 200 m and (800 + 1200) / 2 = 1000 m.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].Count, 2);
  EXPECT_NEAR(chain[0].Radius, 200, 0.01);
  EXPECT_NEAR(chain[1].Lat, 1000 / 6'371'000.0 * 180 / M_PI, 1e-9);
}

TEST(PhotoMap, HotspotsAreLimitedTo30000Photos) {
  std::vector<PhotoPlace> many;
  // The <= makes one photo more than the limit. Latitudes repeat through -85..84, so photos fall
  // on 170 points about 111 km apart, and those sharing a point form the groups.
  for (std::size_t i = 0; i <= kHotspotLimit; ++i) many.push_back(at(std::to_string(i), double(i % 170) - 85, 0));
  common::Context ctx;
  // The limit concerns hot spots only; a map without them takes all the photos. Those at 0, 0
  // count here too, as Map uses positions as given and the rule against 0, 0 applies when metadata
  // is read.
  EXPECT_EQ(Map(ctx, many, nullptr, {}).Photos.size(), kHotspotLimit + 1);
  try {
    Map(ctx, many, nullptr, kHotspots);
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "filter to 30,000 geolocated photos or fewer to calculate hot spots");
  }
  // Exactly at the limit the calculation still has to run.
  many.pop_back();
  EXPECT_FALSE(Map(ctx, many, nullptr, kHotspots).Hotspots.empty());
}

}  // namespace
}  // namespace ondalux::library
