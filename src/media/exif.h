#pragma once
// Camera metadata of a photo: where the EXIF block sits in each container and how its fields
// are read and normalised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondalux::media {

/// A photo's camera metadata. Absent optional numbers are different from 0.
struct Metadata {
  int64_t Width = 0;        // upright width in pixels, set by the decoder
  int64_t Height = 0;       // upright height in pixels, set by the decoder
  int64_t Orientation = 0;  // EXIF code as stored; 0 when the tag is missing
  std::string Make;
  std::string Camera;
  std::string Lens;
  std::string Captured;  // 2021-07-04T18:30:05, no zone
  std::string Offset;    // "+02:00"; only set together with Captured
  std::optional<double> ISO;
  std::optional<double> Aperture;
  std::optional<double> Exposure;  // seconds
  std::optional<double> FocalLength;
  std::optional<double> FocalLength35;
  std::optional<bool> Flash;
  std::optional<int64_t> WhiteBalance;
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::optional<double> Altitude;  // metres, negative below sea level

  bool operator==(const Metadata&) const = default;
};

/// Keys width, height, orientation (left out when 0), then the optional fields, each left out
/// when empty or absent.
void to_json(nlohmann::json& j, const Metadata& m);
/// The same with the keys kept in that order.
void to_json(nlohmann::ordered_json& j, const Metadata& m);
/// Reads the form to_json writes; missing keys stay empty. Throws nlohmann::json errors on keys
/// of the wrong type.
void from_json(const nlohmann::json& j, Metadata& m);

/// Whether LATITUDE, LONGITUDE (and ALTITUDE) name a place. Cameras without a fix write 0/1
/// for every GPS value, so exactly 0 degrees north and east with no altitude is no position.
inline bool isPosition(double latitude, double longitude, const std::optional<double>& altitude) {
  return latitude != 0 || longitude != 0 || altitude.has_value();
}

/// Returns the EXIF (TIFF-structured) block of a TIFF, JPEG, PNG, WebP or ISO-base-media file,
/// or nothing when the file has none. Never throws for any input; the view points into BYTES,
/// except for ISO base media, whose block is copied into STORAGE.
std::optional<std::string_view> exifPayload(std::string_view bytes, std::string& storage);

/// Returns the metadata found in the file's bytes; width and height stay 0. Never fails:
/// unreadable or invalid values stay absent.
Metadata readMetadata(std::string_view bytes);

}  // namespace ondalux::media
