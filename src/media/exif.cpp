// Reading the camera fields from the EXIF block with libexif, and their JSON form.

#include "media/exif.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <cmath>
#include <memory>

#include "common/utf8.h"
#include "common/util.h"
#include "media/exif_blocks.h"

namespace ondalux::media {

namespace {

// Tag numbers as the EXIF standard assigns them (the GPS ones live in their own directory).
enum Tag : unsigned {
  Make = 0x010f,
  Model = 0x0110,
  OrientationTag = 0x0112,
  ExposureTime = 0x829a,
  FNumber = 0x829d,
  ISOSpeedRatings = 0x8827,
  DateTimeOriginal = 0x9003,
  OffsetTimeOriginal = 0x9011,
  FlashTag = 0x9209,
  FocalLength = 0x920a,
  WhiteBalanceTag = 0xa403,
  FocalLengthIn35mmFilm = 0xa405,
  LensModel = 0xa434,
  GPSLatitudeRef = 0x0001,
  GPSLatitude = 0x0002,
  GPSLongitudeRef = 0x0003,
  GPSLongitude = 0x0004,
  GPSAltitudeRef = 0x0005,
  GPSAltitude = 0x0006,
};

struct ExifDataDeleter {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

class Block {
public:
  explicit Block(ExifData* d) : d_(d), order_(exif_data_get_byte_order(d)) {}

  // Camera tags may sit in the main directory or the EXIF sub-directory; the thumbnail's
  // directory is looked at last.
  const ExifEntry* find(unsigned tag) const {
    for (ExifIfd ifd : {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_INTEROPERABILITY, EXIF_IFD_1}) {
      if (const ExifEntry* e = entryIn(ifd, tag)) return e;
    }
    return nullptr;
  }
  const ExifEntry* gps(unsigned tag) const { return entryIn(EXIF_IFD_GPS, tag); }

  // ASCII-typed tags only: the value ends at its first zero byte (cameras leave junk after it),
  // then white space goes; bytes that are not valid UTF-8 are replaced so the JSON stays valid.
  std::string text(const ExifEntry* e) const {
    if (!e || e->format != EXIF_FORMAT_ASCII || !e->data) return {};
    std::string_view raw(reinterpret_cast<const char*>(e->data), e->size);
    raw = raw.substr(0, raw.find('\0'));
    return common::replaceInvalidUTF8(common::trimSpace(raw));
  }

  // The first value of a numeric tag; rationals with a zero denominator count as absent.
  std::optional<double> number(const ExifEntry* e, unsigned index = 0) const {
    if (!e || !e->data || index >= e->components) return std::nullopt;
    const unsigned char* p = e->data;
    const size_t unit = exif_format_get_size(e->format);
    if (unit == 0 || (static_cast<size_t>(index) + 1) * unit > e->size) return std::nullopt;
    p += static_cast<size_t>(index) * unit;
    switch (e->format) {
      case EXIF_FORMAT_BYTE:
        return static_cast<double>(*p);
      case EXIF_FORMAT_SBYTE:
        return static_cast<double>(static_cast<signed char>(*p));
      case EXIF_FORMAT_SHORT:
        return static_cast<double>(exif_get_short(p, order_));
      case EXIF_FORMAT_SSHORT:
        return static_cast<double>(exif_get_sshort(p, order_));
      case EXIF_FORMAT_LONG:
        return static_cast<double>(exif_get_long(p, order_));
      case EXIF_FORMAT_SLONG:
        return static_cast<double>(exif_get_slong(p, order_));
      case EXIF_FORMAT_RATIONAL: {
        const ExifRational r = exif_get_rational(p, order_);
        return finite(static_cast<double>(r.numerator) / static_cast<double>(r.denominator));
      }
      case EXIF_FORMAT_SRATIONAL: {
        const ExifSRational r = exif_get_srational(p, order_);
        return finite(static_cast<double>(r.numerator) / static_cast<double>(r.denominator));
      }
      default:
        return std::nullopt;
    }
  }

private:
  const ExifEntry* entryIn(ExifIfd ifd, unsigned tag) const {
    ExifContent* c = d_->ifd[ifd];
    return c ? exif_content_get_entry(c, static_cast<ExifTag>(tag)) : nullptr;
  }

  static std::optional<double> finite(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }

  ExifData* d_;
  ExifByteOrder order_;
};

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// "YYYY:MM:DD HH:MM:SS" exactly, with real calendar values, to "YYYY-MM-DDTHH:MM:SS".
std::optional<std::string> captureTime(std::string_view s) {
  if (s.size() != 19) return std::nullopt;
  for (size_t i = 0; i < s.size(); i++) {
    const char want = i == 4 || i == 7 || i == 13 || i == 16 ? ':' : i == 10 ? ' ' : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::string out(s);
  out[4] = '-';
  out[7] = '-';
  out[10] = 'T';
  return out;
}

// Degrees, minutes, seconds as three rationals, signed or not; all three must be readable.
// Writers of signed rationals give signed coordinates: a negative part makes the whole value
// south or west, and the reference then does not flip it back.
std::optional<double> coordinate(const Block& b, const ExifEntry* value, const ExifEntry* ref, char negative) {
  if (!value || (value->format != EXIF_FORMAT_RATIONAL && value->format != EXIF_FORMAT_SRATIONAL) ||
      value->components < 3) {
    return std::nullopt;
  }
  const auto d = b.number(value, 0), m = b.number(value, 1), s = b.number(value, 2);
  if (!d || !m || !s) return std::nullopt;
  const double v = std::fabs(*d) + std::fabs(*m) / 60.0 + std::fabs(*s) / 3600.0;
  if (*d < 0 || *m < 0 || *s < 0) return -v;
  const std::string r = b.text(ref);
  return !r.empty() && r[0] == negative ? -v : v;
}

void readFields(const Block& b, Metadata& m) {
  m.Make = b.text(b.find(Make));
  m.Camera = b.text(b.find(Model));
  m.Lens = b.text(b.find(LensModel));

  if (auto captured = captureTime(b.text(b.find(DateTimeOriginal)))) {
    m.Captured = *captured;
    m.Offset = b.text(b.find(OffsetTimeOriginal));
  }

  m.ISO = b.number(b.find(ISOSpeedRatings));
  m.Aperture = b.number(b.find(FNumber));
  m.Exposure = b.number(b.find(ExposureTime));
  m.FocalLength = b.number(b.find(FocalLength));
  m.FocalLength35 = b.number(b.find(FocalLengthIn35mmFilm));

  if (auto o = b.number(b.find(OrientationTag)); o && std::fabs(*o) < 1e15) m.Orientation = static_cast<int64_t>(*o);

  if (auto f = b.number(b.find(FlashTag))) m.Flash = (static_cast<int64_t>(*f) & 1) != 0;
  if (auto w = b.number(b.find(WhiteBalanceTag)); w && std::fabs(*w) < 1e15) m.WhiteBalance = static_cast<int64_t>(*w);

  const auto lat = coordinate(b, b.gps(GPSLatitude), b.gps(GPSLatitudeRef), 'S');
  const auto lon = coordinate(b, b.gps(GPSLongitude), b.gps(GPSLongitudeRef), 'W');
  if (lat && lon && *lat >= -90 && *lat <= 90 && *lon >= -180 && *lon <= 180) {
    std::optional<double> altitude;
    if (auto alt = b.number(b.gps(GPSAltitude))) {
      // As for the coordinates, a negative altitude is already below sea level.
      const auto ref = b.number(b.gps(GPSAltitudeRef));
      altitude = ref && *ref == 1 && *alt >= 0 ? -*alt : *alt;
    }
    if (isPosition(*lat, *lon, altitude)) {
      m.Latitude = lat;
      m.Longitude = lon;
      m.Altitude = altitude;
    }
  }
}

}  // namespace

Metadata readExifBlock(std::string_view block) {
  Metadata m;
  try {
    if (block.empty()) return m;
    std::optional<std::string> compact;
    if (block.size() > kExifReadLimit) {
      compact = compactExifBlock(block);
      if (!compact) return m;
      block = *compact;
    }
    std::string framed("Exif\0\0", 6);  // libexif wants the APP1 header in front
    framed.append(block);
    std::unique_ptr<ExifData, ExifDataDeleter> data(exif_data_new());
    if (!data) return m;
    // Read what is there: no adding of mandatory tags, no dropping of tags libexif does not know.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(framed.data()),
                        static_cast<unsigned int>(framed.size()));
    readFields(Block(data.get()), m);
  } catch (...) {
    // What was read so far stays; metadata never fails a decode.
  }
  return m;
}

Metadata readMetadata(std::string_view bytes) {
  std::string storage;
  const auto block = exifPayload(bytes, storage);
  return block ? readExifBlock(*block) : Metadata{};
}

namespace {

template <class J>
void writeJSON(J& j, const Metadata& m) {
  j = J::object();
  j["width"] = m.Width;
  j["height"] = m.Height;
  if (m.Orientation != 0) j["orientation"] = m.Orientation;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto opt = [&](const char* key, const auto& v) {
    if (v) j[key] = *v;
  };
  text("make", m.Make);
  text("camera", m.Camera);
  text("lens", m.Lens);
  text("captured", m.Captured);
  if (!m.Captured.empty()) text("offset", m.Offset);
  opt("iso", m.ISO);
  opt("aperture", m.Aperture);
  opt("exposure", m.Exposure);
  opt("focalLength", m.FocalLength);
  opt("focalLength35", m.FocalLength35);
  opt("flash", m.Flash);
  opt("whiteBalance", m.WhiteBalance);
  opt("latitude", m.Latitude);
  opt("longitude", m.Longitude);
  opt("altitude", m.Altitude);
}

}  // namespace

void to_json(nlohmann::json& j, const Metadata& m) { writeJSON(j, m); }
void to_json(nlohmann::ordered_json& j, const Metadata& m) { writeJSON(j, m); }

void from_json(const nlohmann::json& j, Metadata& m) {
  m = Metadata{};
  auto get = [&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  };
  auto opt = [&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null())
      out = it->template get<typename std::remove_reference_t<decltype(out)>::value_type>();
  };
  get("width", m.Width);
  get("height", m.Height);
  get("orientation", m.Orientation);
  get("make", m.Make);
  get("camera", m.Camera);
  get("lens", m.Lens);
  get("captured", m.Captured);
  get("offset", m.Offset);
  opt("iso", m.ISO);
  opt("aperture", m.Aperture);
  opt("exposure", m.Exposure);
  opt("focalLength", m.FocalLength);
  opt("focalLength35", m.FocalLength35);
  opt("flash", m.Flash);
  opt("whiteBalance", m.WhiteBalance);
  opt("latitude", m.Latitude);
  opt("longitude", m.Longitude);
  opt("altitude", m.Altitude);
}

}  // namespace ondalux::media
