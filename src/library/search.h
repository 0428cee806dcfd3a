#pragma once
// Semantic search: a description, a reference image (optionally cropped) or both become one
// query vector, and every indexed photo is ranked by its distance to it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/filters.h"
#include "catalog/vector_space.h"
#include "common/context.h"
#include "media/image.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {

inline constexpr const char* kInvalidCrop = "invalid normalized crop";
inline constexpr const char* kEmptyCrop = "empty crop";
inline constexpr std::size_t kSearchPage = 60;

/// A region of the reference image in fractions of its size; all zero means the whole image.
/// JSON: {"x", "y", "w", "h"}, absent keys read as 0.
struct Crop {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
};
void to_json(nlohmann::ordered_json& j, const Crop& c);
void from_json(const nlohmann::ordered_json& j, Crop& c);

/// The pixels of IMAGE inside the normalized rectangle (x, y, w, h), rounded outwards; the
/// image itself for an all-zero crop. Throws kInvalidCrop for values out of range and
/// kEmptyCrop when nothing of the image is left.
media::Image CropImage(const media::Image& image, double x, double y, double w, double h);

/// The query vector of DESCRIPTION (trimmed) and IMAGE (cropped to CROP), each made unit
/// length before they are mixed with equal weight. Throws "enter a description of at most 2048
/// bytes", "no inputs to embed", the crop's and the encoder's errors.
std::vector<float> Query(const common::Context& ctx, vision::Encoder& encoder, const std::string& description,
                         const media::Image* image, const Crop& crop);

/// A ranking, nearest first, equal distances in photo id order: the photos by their row in
/// KEYS (a list that no later change of the matrix alters) and their distances.
struct Ranking {
  std::shared_ptr<const std::vector<catalog::PhotoKey>> Keys;
  std::vector<uint32_t> Rows;
  std::vector<double> Distances;

  std::size_t size() const { return Rows.size(); }
  const catalog::PhotoKey& key(std::size_t i) const { return (*Keys)[Rows[i]]; }
  vision::Match match(std::size_t i) const { return {key(i).ID, key(i).Name, Distances[i]}; }
};

/// Every photo FILTER selects that has a vector in ENCODER's space, ranked by distance to
/// VECTOR. Throws "invalid embedding size" or "invalid embedding norm" when a selected photo's
/// stored vector is unusable, Unit's error for VECTOR, common::Cancelled and catalog errors.
Ranking Rank(const common::Context& ctx, catalog::VectorSpaceStore& vectors, vision::Encoder& encoder,
             const std::vector<float>& vector, const catalog::Filter& filter);

/// One page of a search. JSON: {"id", "matches", "total", "indexed", "effective" (absent when
/// none), "default"}.
struct Results {
  std::string ID;
  std::vector<vision::Match> Matches;
  int64_t Total = 0;
  int64_t Indexed = 0;
  std::optional<double> Effective;
  double Default = 0;
};
void to_json(nlohmann::ordered_json& j, const Results& r);

/// The current search: everything later pages and saves need without encoding again.
struct SearchState {
  std::string ID;
  std::string Query;
  std::string Space;
  library::Crop Crop;
  std::shared_ptr<const media::Image> Reference;  // the reference used; empty when none
  library::Ranking Ranks;
  double Cutoff = 0;  // the model's default

  /// How many leading matches lie within CUTOFF (after the adaptive cut when ADAPTIVE).
  std::size_t within(double cutoff, bool adaptive) const;
  /// The page at OFFSET for CUTOFF and ADAPTIVE.
  Results page(double cutoff, bool adaptive, int64_t offset) const;
};

}  // namespace ondalux::library
