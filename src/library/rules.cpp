#include "library/rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/parallel.h"
#include "common/util.h"
#include "media/media.h"

namespace ondalux::library {

namespace {

// Rows taken together, and below how many rows per thread one thread is quicker.
constexpr std::size_t kRowsPerPiece = 1024;
constexpr std::size_t kRowsPerThread = 16384;

// Calls TAKE(first row, distances) for the distance of every row of VIEW to the unit vector V,
// a piece of consecutive rows at a time, the pieces shared out over the usable processors.
template <class Take>
void forEachPiece(const common::Context& ctx, const catalog::VectorView& view, std::span<const float> v,
                  const Take& take) {
  const std::size_t pieces = (view.Rows + kRowsPerPiece - 1) / kRowsPerPiece;
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(common::usableProcessors()),
                                                    (view.Rows + kRowsPerThread - 1) / kRowsPerThread);
  common::parallelFor(ctx, pieces, static_cast<int>(std::max<std::size_t>(threads, 1)), [&](std::size_t piece) {
    const std::size_t begin = piece * kRowsPerPiece, count = std::min(view.Rows, begin + kRowsPerPiece) - begin;
    double distances[kRowsPerPiece];
    vision::Dots(v, view.row(begin).data(), count, distances);
    for (std::size_t i = 0; i < count; ++i) distances[i] = std::sqrt(2.0 * (1.0 - std::clamp(distances[i], -1.0, 1.0)));
    take(begin, std::span<const double>(distances, count));
  });
}

bool blank(const std::string& text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

vision::Rule Rule(const common::Context& ctx, catalog::CategoryStore& categories, vision::Encoder& encoder,
                  const catalog::Category& category) {
  vision::Rule rule;
  rule.ID = category.ID;
  rule.Name = category.Name;
  rule.Limit = encoder.Descriptor().ID == "siglip2" ? category.SigLIP : category.CLIP;
  if (blank(category.Query) || category.Query.size() > vision::kMaxTextBytes) throw common::Error(kEnterDescription);
  // Each input is made unit length first, so that a larger raw norm does not weigh more.
  std::vector<std::vector<float>> inputs;
  inputs.push_back(vision::Unit(encoder.Text(ctx, category.Query)));
  if (!category.ID.empty()) {
    for (const auto& example : categories.Examples(ctx, category.ID)) {
      ctx.check();
      media::Decoded decoded = media::Decode(example.Data, example.Name);
      inputs.push_back(vision::Unit(encoder.Image(ctx, decoded.Image)));
    }
  }
  rule.Vector = vision::Unit(vision::Mix(inputs));
  return rule;
}

std::vector<vision::Rule> LoadRules(const common::Context& ctx, catalog::CategoryStore& categories,
                                    vision::Encoder& encoder) {
  std::vector<vision::Rule> rules;
  for (const auto& category : categories.Categories(ctx)) {
    try {
      rules.push_back(Rule(ctx, categories, encoder, category));
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      throw common::Error(common::wrapMessage(category.Name, e.what()));
    }
  }
  return rules;
}

void to_json(nlohmann::ordered_json& j, const Histogram& h) {
  j = nlohmann::ordered_json{{"bins", h.Bins}, {"included", h.Included}, {"total", h.Total}};
}

Histogram histogramOf(std::span<const double> distances, double limit) {
  Histogram h;
  for (double d : distances) {
    if (!std::isfinite(d)) continue;
    // The bin from the integer part of 20·d; negative rounding noise belongs in the first.
    double scaled = std::floor(d * 20);
    // A distance of 0.12 scales to 2.4 and falls in bin 2; 2.0 scales to 40 and is held to bin 39.
    // The limits are tested on the double, so the cast stays in range.
    int bin = scaled < 0 ? 0 : scaled >= kHistogramBins - 1 ? kHistogramBins - 1 : static_cast<int>(scaled);
    ++h.Bins[bin];
    if (d < limit) ++h.Included;
    ++h.Total;
  }
  return h;
}

std::vector<double> distancesTo(const common::Context& ctx, catalog::VectorSpaceStore& vectors,
                                const std::string& space, std::span<const float> v) {
  std::vector<double> out;
  if (v.empty()) return out;
  // The space's unit vectors are kept in memory; vectors of the wrong size or norm are not in it,
  // so they are not ranked.
  vectors.WithVectors(ctx, space, v.size(), [&](const catalog::VectorView& view) {
    out.resize(view.Rows);
    forEachPiece(ctx, view, v, [&](std::size_t begin, std::span<const double> distances) {
      std::copy(distances.begin(), distances.end(), out.begin() + static_cast<std::ptrdiff_t>(begin));
    });
  });
  return out;
}

Histogram MatchPreview(const common::Context& ctx, catalog::CategoryStore& categories,
                       catalog::VectorSpaceStore& vectors, vision::Encoder& encoder,
                       const catalog::Category& category) {
  vision::Rule rule = Rule(ctx, categories, encoder, category);
  // Each piece counts its own distances; the counts add up to histogramOf over all of them.
  Histogram h;
  vectors.WithVectors(ctx, encoder.Space(), rule.Vector.size(), [&](const catalog::VectorView& view) {
    std::vector<Histogram> counts((view.Rows + kRowsPerPiece - 1) / kRowsPerPiece);
    forEachPiece(ctx, view, rule.Vector, [&](std::size_t begin, std::span<const double> distances) {
      counts[begin / kRowsPerPiece] = histogramOf(distances, rule.Limit);
    });
    for (const Histogram& c : counts) {
      for (int b = 0; b < kHistogramBins; ++b) h.Bins[b] += c.Bins[b];
      h.Included += c.Included;
      h.Total += c.Total;
    }
  });
  return h;
}

}  // namespace ondalux::library
