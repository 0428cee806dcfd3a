#pragma once
// Categories turned into rules that photo embeddings are compared with.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/categories.h"
#include "catalog/categories.h"
#include "catalog/vector_space.h"
#include "common/context.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {

inline constexpr const char* kEnterDescription = "enter a description of at most 2048 bytes";
inline constexpr int kHistogramBins = 40;

/// The rule of CATEGORY in ENCODER's space: its description and, for a saved category, its stored
/// example images, each made unit length and then mixed with equal weight. The limit is the
/// category's cutoff for the encoder's model family. Throws kEnterDescription for a blank or too
/// long description, the encoder's and the decoder's errors, and Mix's.
vision::Rule Rule(const common::Context& ctx, catalog::CategoryStore& categories, vision::Encoder& encoder,
                  const catalog::Category& category);

/// One rule per category, in display order. The first failure is thrown as "NAME: message".
std::vector<vision::Rule> LoadRules(const common::Context& ctx, catalog::CategoryStore& categories,
                                    vision::Encoder& encoder);

/// What a rule would catch: the ranked photos counted in 40 bins of width 0.05 (the last also
/// takes everything from 1.95), how many lie strictly below the rule's limit, and how many were
/// ranked.
struct Histogram {
  std::vector<int64_t> Bins = std::vector<int64_t>(kHistogramBins, 0);
  int64_t Included = 0;
  int64_t Total = 0;
};

void to_json(nlohmann::ordered_json& j, const Histogram& h);

/// Counts DISTANCES into a histogram against LIMIT; distances that are not finite are not ranked.
Histogram histogramOf(std::span<const double> distances, double limit);

/// The rule of CATEGORY as sent (unsaved edits included) against every stored embedding of
/// ENCODER's space. Throws Rule's errors and the catalog's.
Histogram MatchPreview(const common::Context& ctx, catalog::CategoryStore& categories,
                       catalog::VectorSpaceStore& vectors, vision::Encoder& encoder, const catalog::Category& category);

/// The distance of every usable stored embedding of SPACE (as many floats as V, with a finite
/// non-zero norm; taken at unit length) to the unit vector V, in storage order. Others are
/// passed over.
std::vector<double> distancesTo(const common::Context& ctx, catalog::VectorSpaceStore& vectors,
                                const std::string& space, std::span<const float> v);

}  // namespace ondalux::library
