#pragma once
// The camera-settings terrain (a grid of photo counts over two chosen properties) and the photo
// map (geotagged photos under filters, grouped into hot spots of photos taken close together).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/explore.h"
#include "common/context.h"
#include "library/explore.h"

namespace ondalux::library {

/// The few metadata values the terrain and the map use, read from the stored metadata JSON.
struct PhotoPlace {
  std::string ID;
  std::string Name;
  std::string Category;      // id
  std::string CategoryName;  // name
  std::string Camera;
  std::string Captured;  // 2021-07-04T18:30:05
  std::optional<double> ISO, Aperture, Exposure, FocalLength, Latitude, Longitude, Altitude;
};

/// Reads FACTS' metadata; metadata that does not parse leaves the values empty.
std::vector<PhotoPlace> Places(const std::vector<catalog::PhotoFacts>& facts);

struct Terrain {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Samples = 0;
  int64_t Peak = 0;
  std::vector<int64_t> Bins;  // row-major, Width × Height
  std::vector<double> Heights;
  std::array<double, 2> XRange{};
  std::array<double, 2> ZRange{};
  std::optional<std::vector<std::string>> Cameras;  // null in JSON when no photo names a camera
};

void to_json(nlohmann::ordered_json& j, const Terrain& t);

/// The value of PHOTO on AXIS ("iso", "aperture", "focal", "exposure", "date", "hour",
/// "camera"); CAMERAS is the sorted camera list the "camera" axis counts positions in.
std::optional<double> axis(const std::string& name, const std::vector<std::string>& cameras, const PhotoPlace& photo);

/// The grid of PHOTOS over the axes X and Z with the requested WIDTH (limited to 20..80).
Terrain MakeTerrain(const std::vector<PhotoPlace>& photos, const std::string& x, const std::string& z, int64_t width);

/// The terrain of photos given one stored metadata text at a time: the grid MakeTerrain draws of
/// Places() of the same texts in the same order, without a record per photo. Full runs of texts
/// are read on other threads while the caller adds more.
class TerrainBuilder {
public:
  TerrainBuilder(const std::string& x, const std::string& z, int64_t width);
  ~TerrainBuilder();
  TerrainBuilder(const TerrainBuilder&) = delete;
  TerrainBuilder& operator=(const TerrainBuilder&) = delete;

  /// One photo's stored metadata JSON; the text need not outlive the call.
  void add(std::string_view metadata);
  /// The grid of every photo added. Call it once, after the last add.
  Terrain finish();

private:
  struct Work;
  std::unique_ptr<Work> work_;
};

struct MapFilter {
  std::vector<std::string> Categories;  // ids
  std::vector<std::string> Cameras;
  std::string From;  // YYYY-MM-DD or empty
  std::string To;
  std::string Tag;
  bool Hotspots = false;
};

inline constexpr const char* kInvalidMapFilter = "invalid map filter";

/// Reads the page's map filter; missing keys stay empty. Throws common::Error kInvalidMapFilter
/// for anything but an object (or null) with keys of the right types.
void from_json(const nlohmann::ordered_json& j, MapFilter& f);

struct MapPhoto {
  std::string ID;
  std::string Name;
  std::string Category;  // name
  std::string Camera;
  std::string Date;
  double Lat = 0;
  double Lon = 0;
};

struct Hotspot {
  double Lat = 0;
  double Lon = 0;
  double Radius = 0;  // metres
  int64_t Count = 0;
};

struct PhotoMap {
  int64_t Total = 0;
  int64_t Geolocated = 0;
  std::vector<MapPhoto> Photos;
  std::vector<Hotspot> Hotspots;
  std::vector<std::string> Cameras;
};

void to_json(nlohmann::ordered_json& j, const PhotoMap& m);

/// Hot spots are grouped for at most this many photos.
inline constexpr std::size_t kHotspotLimit = 30'000;

/// The geotagged PHOTOS that pass FILTER, in id order, and their hot spots when asked for. TAGS (photo id →
/// its tags) is needed only for a tag filter. Throws common::Error over kHotspotLimit photos
/// with hot spots, common::Cancelled while grouping.
PhotoMap Map(const common::Context& ctx, const std::vector<PhotoPlace>& photos,
             const std::map<std::string, std::vector<PhotoTag>>* tags, const MapFilter& filter);

}  // namespace ondalux::library
