#include "library/terrain.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "catalog/names.h"
#include "common/error.h"
#include "common/parallel.h"
#include "common/util.h"
#include "media/exif.h"

namespace ondalux::library {

// --- Reading the stored metadata ------------------------------------------------------------------

namespace {

// Picks the wanted top-level keys out of the metadata JSON without building a document: the
// terrain reads every photo of the library, so this runs hundreds of thousands of times.
class PlaceReader : public nlohmann::json_sax<nlohmann::json> {
public:
  // Values land in OUT while the text is still being read, so OUT can be half filled when the
  // parse fails. Use it only after sax_parse has returned true.
  explicit PlaceReader(PhotoPlace& out) : out_(out) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override { return number(double(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(double(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override {
    // Depth 1 is the inside of the outermost object. A "camera" deeper down belongs to some nested
    // value and must not overwrite the photo's own.
    if (depth_ == 1) {
      if (key_ == "camera") out_.Camera = std::move(v);
      if (key_ == "captured") out_.Captured = std::move(v);
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  // The comma expression changes the depth and still returns true; returning false from a handler
  // would stop the parse.
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    // Nested keys are not stored, so key_ always holds the last top-level key.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  bool value() { return true; }
  bool number(double v) {
    if (depth_ != 1) return true;
    if (key_ == "iso") out_.ISO = v;
    else if (key_ == "aperture") out_.Aperture = v;
    else if (key_ == "exposure") out_.Exposure = v;
    else if (key_ == "focalLength") out_.FocalLength = v;
    else if (key_ == "latitude") out_.Latitude = v;
    else if (key_ == "longitude") out_.Longitude = v;
    else if (key_ == "altitude") out_.Altitude = v;
    return true;
  }

  PhotoPlace& out_;
  std::string key_;
  int depth_ = 0;
};

// The end of the JSON number that starts at I, or npos. The grammar is narrower than
// from_chars' (no "inf", "nan", leading zeros or bare points). INTEGRAL tells whether it has
// neither fraction nor exponent, EXPONENT whether it has an exponent.
std::size_t numberEnd(std::string_view s, std::size_t i, bool& integral, bool& exponent) {
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') ++i;
  else if (!digits()) return std::string_view::npos;
  integral = true;
  exponent = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return std::string_view::npos;
    integral = false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return std::string_view::npos;
    integral = false;
    exponent = true;
  }
  return i;
}

// The metadata values a reader may ask for.
constexpr unsigned kCamera = 1, kCaptured = 2, kISO = 4, kAperture = 8, kExposure = 16, kFocalLength = 32,
                   kLatitude = 64, kLongitude = 128, kAltitude = 256, kEveryField = 511;

// The stored metadata is one flat object written by our own encoder. Picks the WANTED values
// (the bits above) out of it in one pass, leaving the others alone; false for anything it does not
// expect (an escape in a wanted text, a nested value), which the SAX reader then handles.
bool quickPlace(std::string_view s, PhotoPlace& p, unsigned wanted) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  };
  auto text = [&](std::string_view& out, bool& escaped) {
    // At the opening quote; leaves I after the closing one.
    std::size_t start = ++i;
    escaped = false;
    for (;;) {
      // The next quote, unless an escape comes first (then past the escaped character).
      const char* at = s.data() + i;
      const auto* quote = static_cast<const char*>(std::memchr(at, '"', s.size() - i));
      if (!quote) return false;
      const auto* escape = static_cast<const char*>(std::memchr(at, '\\', std::size_t(quote - at)));
      if (!escape) {
        i = std::size_t(quote - s.data());
        break;
      }
      escaped = true;
      i = std::size_t(escape - s.data()) + 2;
      if (i >= s.size()) return false;
    }
    out = s.substr(start, i - start);
    ++i;
    return true;
  };
  ws();
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  ws();
  if (i < s.size() && s[i] == '}') return true;
  for (;;) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    std::string_view key, value;
    bool escaped = false;
    if (!text(key, escaped) || escaped) return false;
    ws();
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    ws();
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '"') {
      if (!text(value, escaped)) return false;
      const unsigned field = key == "camera" ? kCamera : key == "captured" ? kCaptured : 0;
      if (field & wanted) {
        if (escaped) return false;
        (field == kCamera ? p.Camera : p.Captured) = value;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral = true, exponent = false;
      const std::size_t last = numberEnd(s, i, integral, exponent);
      if (last == std::string_view::npos) return false;
      std::optional<double>* out = nullptr;
      if (key == "iso") out = wanted & kISO ? &p.ISO : nullptr;
      else if (key == "aperture") out = wanted & kAperture ? &p.Aperture : nullptr;
      else if (key == "exposure") out = wanted & kExposure ? &p.Exposure : nullptr;
      else if (key == "focalLength") out = wanted & kFocalLength ? &p.FocalLength : nullptr;
      else if (key == "latitude") out = wanted & kLatitude ? &p.Latitude : nullptr;
      else if (key == "longitude") out = wanted & kLongitude ? &p.Longitude : nullptr;
      else if (key == "altitude") out = wanted & kAltitude ? &p.Altitude : nullptr;
      // A value nobody wants is still converted when it could be out of range, which fails the
      // whole text for a full reader; without an exponent that takes over 300 digits.
      if (out || exponent || last - i > 300) {
        double v = 0;
        auto [end, ec] = std::from_chars(s.data() + i, s.data() + last, v);
        if (ec != std::errc() || end != s.data() + last) return false;
        // A full reader reads "-0" as the integer 0.
        if (integral && v == 0) v = 0;
        if (out) *out = v;
      }
      i = last;
    } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      i += 5;
    } else {
      return false;
    }
    ws();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') {
      ++i;
      ws();
      return i == s.size();
    }
    return false;
  }
}

}  // namespace

namespace {

// Photos catalogued before positions were checked may store a camera's 0/1 GPS values.
PhotoPlace& withoutNullIsland(PhotoPlace& p) {
  if (p.Latitude && p.Longitude && !media::isPosition(*p.Latitude, *p.Longitude, p.Altitude))
    p.Latitude = p.Longitude = std::nullopt;
  return p;
}

// The metadata values of TEXT in P, every one of them reset first; of the quick reading only the
// WANTED ones are sure to be set.
void metadataOf(std::string_view text, PhotoPlace& p, unsigned wanted = kEveryField) {
  auto reset = [&] {
    p.Camera.clear(), p.Captured.clear();
    p.ISO = p.Aperture = p.Exposure = p.FocalLength = p.Latitude = p.Longitude = p.Altitude = std::nullopt;
  };
  reset();
  if (quickPlace(text, p, wanted)) {
    withoutNullIsland(p);
    return;
  }
  reset();
  PhotoPlace read;
  PlaceReader reader(read);
  if (nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader)) {
    p.Camera = std::move(read.Camera);
    p.Captured = std::move(read.Captured);
    p.ISO = read.ISO;
    p.Aperture = read.Aperture;
    p.Exposure = read.Exposure;
    p.FocalLength = read.FocalLength;
    p.Latitude = read.Latitude;
    p.Longitude = read.Longitude;
    p.Altitude = read.Altitude;
  }
  withoutNullIsland(p);
}

void placeOf(const catalog::PhotoFacts& f, PhotoPlace& p) {
  p.ID = f.ID;
  p.Name = f.Name;
  p.Category = f.Category;
  p.CategoryName = f.CategoryName;
  metadataOf(f.Metadata, p);
}

}  // namespace

std::vector<PhotoPlace> Places(const std::vector<catalog::PhotoFacts>& facts) {
  // Each photo on its own; the shares only split the list, so the result is the same however
  // many there are.
  std::vector<PhotoPlace> out(facts.size());
  const unsigned shares = common::shareCount(double(facts.size()), 20000);
  common::runShares(shares, [&](unsigned share) {
    const std::size_t begin = facts.size() * share / shares, end = facts.size() * (share + 1) / shares;
    for (std::size_t i = begin; i < end; ++i) placeOf(facts[i], out[i]);
  });
  return out;
}

// --- Terrain -------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Terrain& t) {
  j = nlohmann::ordered_json::object();
  j["width"] = t.Width;
  j["height"] = t.Height;
  j["samples"] = t.Samples;
  j["peak"] = t.Peak;
  j["bins"] = t.Bins;
  j["heights"] = t.Heights;
  j["xRange"] = t.XRange;
  j["zRange"] = t.ZRange;
  j["cameras"] = t.Cameras ? nlohmann::ordered_json(*t.Cameras) : nlohmann::ordered_json(nullptr);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. For 2021-07-04, era is 5, yoe 21, doy 125 and doe 7795, which gives 730485 +
  // 7795 - 719468 = 18812.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The hour and minute are kept beside the total so that the "hour" axis need not derive them
// again.
struct Moment {
  int64_t seconds = 0;  // since the epoch, read as UTC
  int hour = 0;
  int minute = 0;
};

// A capture time of exactly the form YYYY-MM-DDTHH:MM:SS naming a real moment.
std::optional<Moment> moment(const std::string& text) {
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // The length is tested first, which makes the fixed indexes after it valid.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // February is allowed 29 days here; the leap year test below then rejects the 29th in ordinary
  // years.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kMonthDays[*mo - 1] || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo == 2 && *d == 29 && !leap) return std::nullopt;
  Moment m;
  m.seconds = daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s;
  m.hour = *h;
  m.minute = *mi;
  return m;
}

// The distinct cameras of the photos shown to it. A library holds a handful: they are kept by
// view in a short list, looked through in order (a set only past that), and copied once.
class CameraNames {
public:
  void add(const std::string& camera) {
    if (camera.empty()) return;
    const std::string_view name = camera;
    if (std::find(few_.begin(), few_.end(), name) != few_.end()) return;
    if (few_.size() < kShortList) few_.push_back(name);
    else many_.insert(name);
  }
  std::vector<std::string> sorted() const {
    std::vector<std::string> out(few_.begin(), few_.end());
    out.insert(out.end(), many_.begin(), many_.end());
    std::sort(out.begin(), out.end());
    return out;
  }

private:
  static constexpr std::size_t kShortList = 32;
  std::vector<std::string_view> few_;
  std::unordered_set<std::string_view> many_;
};

enum class Axis { ISO, Aperture, Focal, Exposure, Date, Hour, Camera, None };

Axis axisNamed(const std::string& name) {
  if (name == "iso") return Axis::ISO;
  if (name == "aperture") return Axis::Aperture;
  if (name == "focal") return Axis::Focal;
  if (name == "exposure") return Axis::Exposure;
  if (name == "date") return Axis::Date;
  if (name == "hour") return Axis::Hour;
  if (name == "camera") return Axis::Camera;
  return Axis::None;
}

// The value of PHOTO on an axis; POSITIONS holds each camera's place in the sorted list.
std::optional<double> axisValue(Axis a, const std::unordered_map<std::string_view, double>& positions,
                                const PhotoPlace& photo) {
  switch (a) {
    case Axis::ISO:
      return photo.ISO;
    case Axis::Aperture:
      return photo.Aperture;
    case Axis::Focal:
      return photo.FocalLength;
    case Axis::Exposure:
      if (!photo.Exposure || !(*photo.Exposure > 0)) return std::nullopt;
      return std::log2(*photo.Exposure);
    case Axis::Date:
    case Axis::Hour: {
      auto m = moment(photo.Captured);
      if (!m) return std::nullopt;
      if (a == Axis::Date) return double(m->seconds) / 86400.0;
      return m->hour + m->minute / 60.0;
    }
    case Axis::Camera: {
      if (photo.Camera.empty()) return std::nullopt;
      auto it = positions.find(photo.Camera);
      if (it == positions.end()) return std::nullopt;
      return it->second;
    }
    case Axis::None:
      break;
  }
  return std::nullopt;
}

std::unordered_map<std::string_view, double> positionsOf(const std::vector<std::string>& cameras) {
  std::unordered_map<std::string_view, double> out;
  for (std::size_t i = 0; i < cameras.size(); ++i) out.emplace(cameras[i], double(i));
  return out;
}

}  // namespace

std::optional<double> axis(const std::string& name, const std::vector<std::string>& cameras, const PhotoPlace& photo) {
  const Axis a = axisNamed(name);
  if (a != Axis::Camera) return axisValue(a, {}, photo);
  // CAMERAS is sorted; a name it does not hold has no position.
  if (photo.Camera.empty()) return std::nullopt;
  auto it = std::lower_bound(cameras.begin(), cameras.end(), photo.Camera);
  if (it == cameras.end() || *it != photo.Camera) return std::nullopt;
  return double(it - cameras.begin());
}

namespace {

using Samples = std::vector<std::pair<double, double>>;

// The terrain's grid of WIDTH, its cells still empty.
Terrain emptyTerrain(int64_t width) {
  Terrain t;
  t.Width = std::clamp<int64_t>(width, 20, 80);
  t.Height = 3 * t.Width > 83 ? (3 * t.Width) / 4 : 20;
  const std::size_t cells = std::size_t(t.Width * t.Height);
  t.Bins.assign(cells, 0);
  t.Heights.assign(cells, 0.0);
  return t;
}

// Counts SAMPLES into T's cells and smooths them into its heights.
void fill(Terrain& t, const Samples& samples) {
  t.Samples = int64_t(samples.size());
  if (samples.size() < 2) return;

  double minX = samples[0].first, maxX = minX, minZ = samples[0].second, maxZ = minZ;
  for (const auto& [sx, sz] : samples) {
    minX = std::min(minX, sx), maxX = std::max(maxX, sx);
    minZ = std::min(minZ, sz), maxZ = std::max(maxZ, sz);
  }
  t.XRange = {minX, maxX};
  t.ZRange = {minZ, maxZ};
  if (minX == maxX && minZ == maxZ) return;

  auto cell = [](double v, double lo, double hi, int64_t n) {
    if (hi == lo) return n / 2;
    return std::min<int64_t>(int64_t((v - lo) * double(n) / (hi - lo)), n - 1);
  };
  for (const auto& [sx, sz] : samples) {
    int64_t column = cell(sx, minX, maxX, t.Width);
    int64_t row = cell(sz, minZ, maxZ, t.Height);
    int64_t& bin = t.Bins[std::size_t(row * t.Width + column)];
    t.Peak = std::max(t.Peak, ++bin);
  }

  // Each height is the mean of the 3 × 3 block around its cell (what of it lies in the grid).
  for (int64_t row = 0; row < t.Height; ++row) {
    for (int64_t column = 0; column < t.Width; ++column) {
      int64_t sum = 0, count = 0;
      for (int64_t r = std::max<int64_t>(row - 1, 0); r <= std::min(row + 1, t.Height - 1); ++r) {
        for (int64_t c = std::max<int64_t>(column - 1, 0); c <= std::min(column + 1, t.Width - 1); ++c) {
          sum += t.Bins[std::size_t(r * t.Width + c)];
          ++count;
        }
      }
      t.Heights[std::size_t(row * t.Width + column)] = double(sum) / (double(count) * double(t.Peak));
    }
  }
}

}  // namespace

Terrain MakeTerrain(const std::vector<PhotoPlace>& photos, const std::string& x, const std::string& z, int64_t width) {
  Terrain t = emptyTerrain(width);
  const Axis ax = axisNamed(x), az = axisNamed(z);
  const bool byCamera = ax == Axis::Camera || az == Axis::Camera;
  Samples samples;
  samples.reserve(photos.size());
  CameraNames names;
  std::unordered_map<std::string_view, double> positions;
  auto sample = [&](const PhotoPlace& p) {
    auto xv = axisValue(ax, positions, p);
    if (!xv) return;
    auto zv = axisValue(az, positions, p);
    if (zv) samples.emplace_back(*xv, *zv);
  };
  // A camera axis needs every camera's position first; otherwise one pass does both.
  for (const auto& p : photos) {
    names.add(p.Camera);
    if (!byCamera) sample(p);
  }
  std::vector<std::string> cameras = names.sorted();
  if (byCamera) {
    positions = positionsOf(cameras);
    for (const auto& p : photos) sample(p);
  }
  if (!cameras.empty()) t.Cameras = std::move(cameras);
  fill(t, samples);
  return t;
}

// --- Terrain from the stored metadata ------------------------------------------------------------

namespace {

// What a run of photos gives the terrain: its samples in order, and the cameras it names,
// numbered in the order they were met. On a camera axis a sample holds the camera's number until
// its position in the whole library's sorted list is known.
struct Piece {
  Samples samples;
  std::vector<std::string> cameras;
};

// Reads metadata texts into a piece, reusing one record for every photo.
class PieceReader {
public:
  PieceReader(Axis x, Axis z) : x_(x), z_(z), wanted_(kCamera | fieldsOf(x) | fieldsOf(z)) {}

  void read(std::string_view text, Piece& piece) {
    metadataOf(text, place_, wanted_);
    std::optional<double> camera;
    if (!place_.Camera.empty()) camera = double(number(piece, place_.Camera));
    auto value = [&](Axis a) { return a == Axis::Camera ? camera : axisValue(a, kNoPositions, place_); };
    auto xv = value(x_);
    if (!xv) return;
    if (auto zv = value(z_)) piece.samples.emplace_back(*xv, *zv);
  }

  // Starts a piece: the camera numbers are the piece's own.
  void start() { numbers_.clear(); }

private:
  // A library holds a handful of cameras, looked through in order; a table past that.
  std::size_t number(Piece& piece, const std::string& camera) {
    if (piece.cameras.size() <= kShortList) {
      auto it = std::find(piece.cameras.begin(), piece.cameras.end(), camera);
      if (it != piece.cameras.end()) return std::size_t(it - piece.cameras.begin());
      piece.cameras.push_back(camera);
      if (piece.cameras.size() > kShortList) {
        for (std::size_t i = 0; i < piece.cameras.size(); ++i) numbers_.emplace(piece.cameras[i], i);
      }
      return piece.cameras.size() - 1;
    }
    auto [it, added] = numbers_.emplace(camera, piece.cameras.size());
    if (added) piece.cameras.push_back(camera);
    return it->second;
  }

  static constexpr std::size_t kShortList = 32;
  static inline const std::unordered_map<std::string_view, double> kNoPositions;
  // The metadata values the value on axis A is made of.
  static unsigned fieldsOf(Axis a) {
    switch (a) {
      case Axis::ISO:
        return kISO;
      case Axis::Aperture:
        return kAperture;
      case Axis::Focal:
        return kFocalLength;
      case Axis::Exposure:
        return kExposure;
      case Axis::Date:
      case Axis::Hour:
        return kCaptured;
      case Axis::Camera:
        return kCamera;
      case Axis::None:
        break;
    }
    return 0;
  }

  Axis x_, z_;
  unsigned wanted_;
  PhotoPlace place_;
  std::unordered_map<std::string, std::size_t> numbers_;
};

// Texts are handed to the readers in runs of this many photos. Runs of a few hundred texts of a
// few hundred bytes stay in the caches between the caller writing one and a reader reading it.
constexpr std::size_t kRun = 512;

}  // namespace

struct TerrainBuilder::Work {
  // A run of texts, one after the other, and what was read of them.
  struct Run {
    std::string texts;
    std::vector<std::size_t> ends;
    Piece piece;
  };

  Work(const std::string& xName, const std::string& zName, int64_t width)
      : t(emptyTerrain(width)), x(axisNamed(xName)), z(axisNamed(zName)), callerReader(x, z) {}

  // Takes runs until none is left and no more will come.
  void readRuns(PieceReader& reader) {
    for (;;) {
      Run* run = nullptr;
      {
        std::unique_lock lock(mu);
        waiting.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty() || abandoned) return;
        run = queue.front();
        queue.pop_front();
      }
      read(reader, *run);
    }
  }

  // Reads RUN and keeps its buffers for a later run: fresh ones would cost a page fault every
  // few kilobytes.
  void read(PieceReader& reader, Run& run) {
    reader.start();
    std::size_t begin = 0;
    for (std::size_t end : run.ends) {
      reader.read(std::string_view(run.texts).substr(begin, end - begin), run.piece);
      begin = end;
    }
    run.texts.clear();
    run.ends.clear();
    std::lock_guard lock(mu);
    spare.emplace_back(std::move(run.texts), std::move(run.ends));
  }

  // Hands the run being filled to the readers; without reader threads, reads it here.
  void pass() {
    if (filling.ends.empty()) return;
    runs.push_back(std::make_unique<Run>(std::move(filling)));
    filling = Run{};
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        filling.texts = std::move(spare.back().first);
        filling.ends = std::move(spare.back().second);
        spare.pop_back();
      }
    }
    filling.texts.reserve(runs.back()->texts.capacity());
    filling.ends.reserve(kRun);
    if (!started) startReaders();
    if (readers.empty()) {
      read(callerReader, *runs.back());
      return;
    }
    {
      std::lock_guard lock(mu);
      queue.push_back(runs.back().get());
    }
    waiting.notify_one();
  }

  // One reader beside the caller for each further processor, two at most (a third made no
  // difference: the catalog's stepping sets the pace); none when no thread can be had.
  void startReaders() {
    started = true;
    const int count = std::min(common::usableProcessors() - 1, 2);
    for (int i = 0; i < count; ++i) {
      auto reader = std::make_unique<common::Background>([this] {
        PieceReader own(x, z);
        readRuns(own);
      });
      if (!reader->started()) break;
      readers.push_back(std::move(reader));
    }
  }

  void close(bool abandon) {
    {
      std::lock_guard lock(mu);
      closed = true;
      abandoned = abandon;
    }
    waiting.notify_all();
  }

  Terrain t;
  Axis x, z;
  PieceReader callerReader;  // for the runs the caller reads itself
  Run filling;
  std::vector<std::unique_ptr<Run>> runs;  // in the order of the texts

  std::mutex mu;
  std::condition_variable waiting;
  std::deque<Run*> queue;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> spare;  // buffers of runs read
  bool closed = false;
  bool abandoned = false;
  bool started = false;
  std::vector<std::unique_ptr<common::Background>> readers;
};

TerrainBuilder::TerrainBuilder(const std::string& x, const std::string& z, int64_t width)
    : work_(std::make_unique<Work>(x, z, width)) {}

TerrainBuilder::~TerrainBuilder() {
  // Readers still at work stop before their next run; each Background waits for its thread.
  work_->close(true);
}

void TerrainBuilder::add(std::string_view metadata) {
  Work& w = *work_;
  w.filling.texts.append(metadata);
  w.filling.ends.push_back(w.filling.texts.size());
  if (w.filling.ends.size() == kRun) w.pass();
}

Terrain TerrainBuilder::finish() {
  Work& w = *work_;
  w.pass();
  // The caller reads what is left beside the readers, then waits for them.
  w.close(false);
  w.readRuns(w.callerReader);
  for (auto& reader : w.readers) reader->join();
  w.readers.clear();

  // Every camera in one sorted list; on a camera axis, each piece's numbers become positions in it.
  std::vector<std::string> cameras;
  for (const auto& run : w.runs) cameras.insert(cameras.end(), run->piece.cameras.begin(), run->piece.cameras.end());
  std::sort(cameras.begin(), cameras.end());
  cameras.erase(std::unique(cameras.begin(), cameras.end()), cameras.end());
  std::size_t total = 0;
  for (const auto& run : w.runs) total += run->piece.samples.size();
  Samples samples;
  samples.reserve(total);
  std::vector<double> positions;
  for (const auto& run : w.runs) {
    const Piece& piece = run->piece;
    if (w.x != Axis::Camera && w.z != Axis::Camera) {
      samples.insert(samples.end(), piece.samples.begin(), piece.samples.end());
      continue;
    }
    positions.clear();
    for (const auto& camera : piece.cameras)
      positions.push_back(double(std::lower_bound(cameras.begin(), cameras.end(), camera) - cameras.begin()));
    for (auto [sx, sz] : piece.samples) {
      if (w.x == Axis::Camera) sx = positions[std::size_t(sx)];
      if (w.z == Axis::Camera) sz = positions[std::size_t(sz)];
      samples.emplace_back(sx, sz);
    }
  }
  Terrain t = std::move(w.t);
  if (!cameras.empty()) t.Cameras = std::move(cameras);
  fill(t, samples);
  return t;
}

// --- Photo map -----------------------------------------------------------------------------------

void from_json(const nlohmann::ordered_json& j, MapFilter& f) {
  f = MapFilter{};
  if (j.is_null()) return;
  if (!j.is_object()) throw common::Error(kInvalidMapFilter);
  auto get = [&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  };
  try {
    get("categories", f.Categories);
    get("cameras", f.Cameras);
    get("from", f.From);
    get("to", f.To);
    get("tag", f.Tag);
    get("hotspots", f.Hotspots);
  } catch (const nlohmann::ordered_json::exception&) {
    throw common::Error(kInvalidMapFilter);
  }
}

void to_json(nlohmann::ordered_json& j, const PhotoMap& m) {
  j = nlohmann::ordered_json::object();
  j["total"] = m.Total;
  j["geolocated"] = m.Geolocated;
  auto& photos = j["photos"] = nlohmann::ordered_json::array();
  for (const auto& p : m.Photos) {
    photos.push_back({{"id", p.ID},
                      {"name", p.Name},
                      {"category", p.Category},
                      {"camera", p.Camera},
                      {"date", p.Date},
                      {"lat", p.Lat},
                      {"lon", p.Lon}});
  }
  auto& spots = j["hotspots"] = nlohmann::ordered_json::array();
  for (const auto& h : m.Hotspots) {
    spots.push_back({{"lat", h.Lat}, {"lon", h.Lon}, {"radius", h.Radius}, {"count", h.Count}});
  }
  j["cameras"] = m.Cameras;
}

namespace {

constexpr double kDegrees = M_PI / 180.0;

using Vec3 = std::array<double, 3>;

// A point on the unit sphere for degrees of latitude and longitude: 0, 90 gives (0, 1, 0).
// Longitudes 180 and -180 land on the same point up to rounding.
Vec3 onSphere(double lat, double lon) {
  double phi = lat * kDegrees, lambda = lon * kDegrees;
  return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

double chord(const Vec3& a, const Vec3& b) {
  double s = 0;
  for (int k = 0; k < 3; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(s);
}

struct CellKey {
  int64_t x, y, z;
  bool operator==(const CellKey&) const = default;
};

// Unsigned arithmetic lets the products wrap without undefined behaviour. Two keys with the same
// hash are still told apart by operator==, so a collision only costs time.
struct CellHash {
  std::size_t operator()(const CellKey& k) const {
    uint64_t h = uint64_t(k.x) * 0x9e3779b97f4a7c15ULL;
    h ^= uint64_t(k.y) * 0xc2b2ae3d27d4eb4fULL + (h << 6) + (h >> 2);
    h ^= uint64_t(k.z) * 0x165667b19e3779f9ULL + (h << 6) + (h >> 2);
    return std::size_t(h);
  }
};

// Groups photos within about 500 m of a group's first photo. The sphere is cut into cubes as
// wide as that distance, so each photo looks only at the 27 cubes around it; distances are
// straight lines through the unit sphere, which is why the antimeridian and the poles need no
// special case.
std::vector<Hotspot> hotspots(const common::Context& ctx, const std::vector<Vec3>& points) {
  // An arc of 500 m on a sphere of radius 6,371,000 m, expressed as a chord of the unit sphere:
  // the chord is twice the sine of half the angle, hence 250.
  const double epsilon = 2 * std::sin(250.0 / 6'371'000.0);
  auto keyOf = [&](const Vec3& p) {
    // floor and not a plain cast: truncation would put -0.5 and 0.5 in the same cube, making the
    // cubes around zero twice as wide.
    return CellKey{int64_t(std::floor(p[0] / epsilon)), int64_t(std::floor(p[1] / epsilon)),
                   int64_t(std::floor(p[2] / epsilon))};
  };
  std::unordered_map<CellKey, std::vector<std::size_t>, CellHash> cells;
  for (std::size_t i = 0; i < points.size(); ++i) cells[keyOf(points[i])].push_back(i);

  std::vector<bool> grouped(points.size(), false);
  std::vector<Hotspot> out;
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < points.size(); ++i) {
    ctx.check();
    if (grouped[i]) continue;
    grouped[i] = true;
    members.assign(1, i);
    CellKey home = keyOf(points[i]);
    // Points no more than epsilon apart differ by at most epsilon on each axis, so their cube
    // numbers differ by at most one.
    for (int64_t dx = -1; dx <= 1; ++dx) {
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dz = -1; dz <= 1; ++dz) {
          auto it = cells.find(CellKey{home.x + dx, home.y + dy, home.z + dz});
          if (it == cells.end()) continue;
          for (std::size_t j : it->second) {
            // Distance is measured from the group's first photo and does not chain. With photos at
            // 0, 400 and 800 m on a line, taken in that order, the first two form a group and the
            // third is left out.
            if (!grouped[j] && chord(points[i], points[j]) <= epsilon) {
              grouped[j] = true;
              members.push_back(j);
            }
          }
        }
      }
    }
    // A photo with no ungrouped neighbour makes no hot spot.
    if (members.size() < 2) continue;
    Vec3 centre{};
    for (std::size_t m : members) {
      for (int k = 0; k < 3; ++k) centre[k] += points[m][k];
    }
    // Scaling the sum back to length 1 gives the centre on the surface, so dividing by the member
    // count is unnecessary.
    double norm = std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]);
    for (auto& c : centre) c /= norm;
    double radius = 50;
    for (std::size_t m : members) {
      // Turns the chord back into metres along the surface, as the diameter times asin(chord / 2).
      // The radius reaches the farthest member but is never below 50 m; min keeps rounding from
      // pushing asin out of its domain.
      radius = std::max(radius, 12'742'000.0 * std::asin(std::min(1.0, chord(points[m], centre) / 2)));
    }
    out.push_back(Hotspot{std::asin(std::clamp(centre[2], -1.0, 1.0)) / kDegrees,
                          std::atan2(centre[1], centre[0]) / kDegrees, radius, int64_t(members.size())});
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

PhotoMap Map(const common::Context& ctx, const std::vector<PhotoPlace>& photos,
             const std::map<std::string, std::vector<PhotoTag>>* tags, const MapFilter& filter) {
  PhotoMap out;
  out.Total = int64_t(photos.size());
  std::set<std::string> cameras;
  // The filter and the tag names go through the same nameKey, so they are compared in the same
  // form. An empty key means no tag filter.
  const std::string tag = catalog::nameKey(filter.Tag);
  std::vector<Vec3> points;
  // The located photos in id order, whatever order they were read in.
  std::vector<const PhotoPlace*> located;
  for (const auto& p : photos) {
    if (p.Latitude && p.Longitude) located.push_back(&p);
  }
  // Grouping depends on which photo comes first, so a fixed order keeps the hot spots the same
  // from run to run. Only pointers are sorted; they point into PHOTOS.
  std::sort(located.begin(), located.end(), [](const PhotoPlace* a, const PhotoPlace* b) { return a->ID < b->ID; });
  for (const PhotoPlace* place : located) {
    const PhotoPlace& p = *place;
    // Counted and collected before the filters, so Geolocated and the camera list cover every
    // located photo, even those filtered out below.
    ++out.Geolocated;
    if (!p.Camera.empty()) cameras.insert(p.Camera);

    // An empty list means no restriction; with a list given, a photo without a category is
    // dropped.
    if (!filter.Categories.empty() && (p.Category.empty() || !contains(filter.Categories, p.Category))) continue;
    if (!filter.Cameras.empty() && !contains(filter.Cameras, p.Camera)) continue;
    const std::string date = p.Captured.substr(0, 10);
    // YYYY-MM-DD texts sort like the dates they name, so a string comparison is enough, and both
    // ends are inclusive. Photos without a capture time pass the date filters.
    if (!p.Captured.empty()) {
      if (!filter.From.empty() && date < filter.From) continue;
      if (!filter.To.empty() && date > filter.To) continue;
    }
    if (!tag.empty()) {
      bool found = false;
      // Without TAGS, or without an entry for the photo, a tag filter matches nothing.
      if (tags) {
        if (auto it = tags->find(p.ID); it != tags->end()) {
          for (const auto& t : it->second) {
            // A partial match is enough, so the filter text may be just a piece of the tag name.
            if (catalog::nameKey(t.Name).find(tag) != std::string::npos) {
              found = true;
              break;
            }
          }
        }
      }
      if (!found) continue;
    }
    out.Photos.push_back(MapPhoto{p.ID, p.Name, p.CategoryName, p.Camera, date, *p.Latitude, *p.Longitude});
    if (filter.Hotspots) points.push_back(onSphere(*p.Latitude, *p.Longitude));
  }
  out.Cameras.assign(cameras.begin(), cameras.end());
  if (filter.Hotspots) {
    // Tested after filtering, so a narrower filter can bring a large library under the limit;
    // exactly 30,000 photos still pass. The message spells the number out and has to change
    // together with kHotspotLimit.
    if (out.Photos.size() > kHotspotLimit)
      throw common::Error("filter to 30,000 geolocated photos or fewer to calculate hot spots");
    out.Hotspots = hotspots(ctx, points);
  }
  return out;
}

}  // namespace ondalux::library
