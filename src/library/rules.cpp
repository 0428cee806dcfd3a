#include "library/rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/parallel.h"
#include "media/media.h"

namespace ondalux::library {

namespace {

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
    out.assign(view.Rows, 0.0);
    unsigned shares = common::shareCount(static_cast<double>(view.Rows) * static_cast<double>(v.size()), 2e5);
    common::runShares(shares, [&](unsigned share) {
      for (size_t i = share; i < view.Rows; i += shares) {
        out[i] = std::sqrt(2.0 * (1.0 - std::clamp(vision::Dot(view.row(i), v), -1.0, 1.0)));
      }
    });
  });
  return out;
}

Histogram MatchPreview(const common::Context& ctx, catalog::CategoryStore& categories,
                       catalog::VectorSpaceStore& vectors, vision::Encoder& encoder,
                       const catalog::Category& category) {
  vision::Rule rule = Rule(ctx, categories, encoder, category);
  std::vector<double> distances = distancesTo(ctx, vectors, encoder.Space(), rule.Vector);
  return histogramOf(distances, rule.Limit);
}

}  // namespace ondalux::library
