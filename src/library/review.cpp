// The review cache: rules and suggestions rebuilt only when the review counters move, and the
// triage pages read through it.

#include "library/review.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "catalog/embeddings.h"
#include "common/error.h"
#include "common/parallel.h"
#include "library/rules.h"

namespace ondalux::library {

namespace {

bool scoredQueue(const std::string& queue) {
  return queue != catalog::triage_queue::Failed && queue != catalog::triage_queue::Unavailable;
}

// Keeps the three smallest distances of V to RULES in NEAR, ascending; a later rule goes
// behind an earlier one at equal distance.
void nearestInto(std::span<const float> v, const std::vector<vision::Rule>& rules, Scores::Near& near) {
  near.Count = 0;
  for (size_t r = 0; r < rules.size(); ++r) {
    const auto& rv = rules[r].Vector;
    double d = v.empty() || v.size() != rv.size() ? std::numeric_limits<double>::infinity()
                                                  : std::sqrt(2.0 * (1.0 - std::clamp(vision::Dot(v, rv), -1.0, 1.0)));
    if (!std::isfinite(d)) continue;
    int at = near.Count;
    while (at > 0 && near.Distance[at - 1] > d) --at;
    if (at >= kSuggestionCount) continue;
    int last = std::min(near.Count, kSuggestionCount - 1);
    for (int k = last; k > at; --k) {
      near.Rule[k] = near.Rule[k - 1];
      near.Distance[k] = near.Distance[k - 1];
    }
    near.Rule[at] = static_cast<int>(r);
    near.Distance[at] = d;
    near.Count = std::min(near.Count + 1, kSuggestionCount);
  }
}

std::vector<Suggestion> suggestionsOf(const Scores::Near& near, const std::vector<vision::Rule>& rules) {
  std::vector<Suggestion> out;
  for (int k = 0; k < near.Count; ++k) {
    const vision::Rule& r = rules[near.Rule[k]];
    out.push_back(Suggestion{r.ID, r.Name, near.Distance[k], r.Limit, near.Distance[k] < r.Limit});
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Suggestion& s) {
  j = nlohmann::ordered_json{
      {"id", s.ID}, {"name", s.Name}, {"distance", s.Distance}, {"cutoff", s.Cutoff}, {"eligible", s.Eligible}};
}

void to_json(nlohmann::ordered_json& j, const TriageCard& c) {
  j = nlohmann::ordered_json{{"photo", c.Photo}, {"state", c.State}, {"problem", c.Problem}, {"suggestions", nullptr}};
  if (c.Suggestions) j["suggestions"] = *c.Suggestions;
  j["indexed"] = c.Indexed;
}

void to_json(nlohmann::ordered_json& j, const TriagePage& p) {
  j = nlohmann::ordered_json{
      {"cards", nlohmann::ordered_json::array()}, {"counts", p.Counts}, {"total", p.Total}, {"offset", p.Offset}};
  for (const auto& c : p.Cards) j["cards"].push_back(c);
}

std::vector<Suggestion> nearest(std::span<const float> v, const std::vector<vision::Rule>& rules) {
  Scores::Near near;
  nearestInto(v, rules, near);
  return suggestionsOf(near, rules);
}

std::optional<std::vector<Suggestion>> Scores::of(const std::string& photoID) const {
  auto it = std::lower_bound(ByPhoto.begin(), ByPhoto.end(), photoID,
                             [](const auto& entry, const std::string& id) { return entry.first < id; });
  if (it == ByPhoto.end() || it->first != photoID) return std::nullopt;
  return suggestionsOf(it->second, *Rules);
}

std::optional<double> Scores::best(const std::string& photoID) const {
  auto it = std::lower_bound(ByPhoto.begin(), ByPhoto.end(), photoID,
                             [](const auto& entry, const std::string& id) { return entry.first < id; });
  if (it == ByPhoto.end() || it->first != photoID || it->second.Count == 0) return std::nullopt;
  return it->second.Distance[0];
}

ReviewCache::RuleList ReviewCache::loadRules(const common::Context& ctx, catalog::CategoryStore& categories,
                                             catalog::ReviewStore& review, vision::Encoder& encoder, int64_t version) {
  const std::string space = encoder.Space();
  if (rules_ && ruledb_ == &categories && space_ == space && ruleVersion_ == version) return rules_;
  auto rules = std::make_shared<const std::vector<vision::Rule>>(LoadRules(ctx, categories, encoder));
  if (review.GetReviewVersion(ctx).Rules != version) throw common::Error(kRulesChanged);
  ruledb_ = &categories;
  space_ = space;
  ruleVersion_ = version;
  rules_ = std::move(rules);
  scores_.reset();
  embeddingVersion_ = -1;
  return rules_;
}

std::vector<vision::Rule> ReviewCache::Rules(const common::Context& ctx, catalog::CategoryStore& categories,
                                             catalog::ReviewStore& review, vision::Encoder& encoder) {
  std::lock_guard lock(mu_);
  return *loadRules(ctx, categories, review, encoder, review.GetReviewVersion(ctx).Rules);
}

std::shared_ptr<const Scores> ReviewCache::score(const common::Context& ctx, catalog::CategoryStore& categories,
                                                 catalog::ReviewStore& review, catalog::VectorSpaceStore& vectors,
                                                 vision::Encoder& encoder) {
  std::lock_guard lock(mu_);
  catalog::ReviewVersion before = review.GetReviewVersion(ctx);
  RuleList rules = loadRules(ctx, categories, review, encoder, before.Rules);
  if (scores_ && embeddingVersion_ == before.Embeddings) return scores_;

  auto scores = std::make_shared<Scores>();
  scores->Rules = rules;
  if (!rules->empty()) {
    const size_t dimension = static_cast<size_t>(encoder.Descriptor().Dimension);
    // The space's vectors are kept in memory as unit rows (made as vision::Unit makes them);
    // vectors of the wrong size or norm are not among them and get no suggestions.
    vectors.WithVectors(ctx, encoder.Space(), dimension, [&](const catalog::VectorView& view) {
      std::vector<Scores::Near> near(view.Rows);
      double work = static_cast<double>(view.Rows) * static_cast<double>(rules->size() * dimension);
      unsigned shares = common::shareCount(work, 2e6);
      common::runShares(shares, [&](unsigned share) {
        for (size_t i = share; i < view.Rows; i += shares) {
          if (share == 0 && ctx.cancelled()) return;
          nearestInto(view.row(i), *rules, near[i]);
        }
      });
      ctx.check();
      scores->ByPhoto.reserve(view.Rows);
      for (size_t i = 0; i < view.Rows; ++i) scores->ByPhoto.emplace_back((*view.Keys)[i].ID, near[i]);
    });
    // Storage order is not id order; lookups want the ids sorted.
    std::sort(scores->ByPhoto.begin(), scores->ByPhoto.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  catalog::ReviewVersion now = review.GetReviewVersion(ctx);
  if (now.Rules != before.Rules) throw common::Error(kRulesChanged);
  if (now.Embeddings == before.Embeddings) {
    scores_ = scores;
    embeddingVersion_ = before.Embeddings;
  }
  return scores;
}

TriagePage ReviewCache::Triage(const common::Context& ctx, catalog::CategoryStore& categories,
                               catalog::ReviewStore& review, catalog::VectorSpaceStore& vectors,
                               catalog::PageStore& pages, catalog::EmbeddingStore& embeddings, vision::Encoder* encoder,
                               const catalog::Filter& filter, const std::string& queue, const std::string& focusID,
                               bool withSuggestions) {
  TriagePage page;
  std::vector<catalog::TriageCandidate> all =
      review.TriageCandidates(ctx, encoder ? encoder->Space() : std::string(), filter);
  std::vector<catalog::TriageCandidate> kept;
  for (auto& c : all) {
    ++page.Counts[c.Status];
    if (queue.empty() || c.Status == queue) kept.push_back(std::move(c));
  }
  page.Total = static_cast<int64_t>(kept.size());
  if (kept.empty()) return page;

  std::shared_ptr<const Scores> scores;
  if (encoder && withSuggestions && scoredQueue(queue)) scores = score(ctx, categories, review, vectors, *encoder);
  if (filter.Sort == "best" && scores) {
    std::vector<std::optional<double>> best(kept.size());
    std::vector<size_t> order(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      best[i] = scores->best(kept[i].ID);
      order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (!best[a] || !best[b]) return best[a].has_value() && !best[b].has_value();
      return *best[a] < *best[b];
    });
    std::vector<catalog::TriageCandidate> sorted;
    sorted.reserve(kept.size());
    for (size_t i : order) sorted.push_back(std::move(kept[i]));
    kept = std::move(sorted);
  }

  const int64_t size = filter.Limit >= 1 && filter.Limit <= kMaxTriagePageSize ? filter.Limit : kTriagePageSize;
  int64_t offset = std::min(std::max<int64_t>(filter.Offset, 0), size * ((page.Total - 1) / size));
  if (!focusID.empty()) {
    for (size_t i = 0; i < kept.size(); ++i)
      if (kept[i].ID == focusID) {
        offset = size * (static_cast<int64_t>(i) / size);
        break;
      }
  }
  page.Offset = offset;

  const size_t end = std::min(kept.size(), static_cast<size_t>(offset + size));
  std::vector<std::string> ids;
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) ids.push_back(kept[i].ID);
  std::map<std::string, catalog::Photo> photos;
  for (auto& p : pages.PhotosByID(ctx, ids)) photos.emplace(p.ID, std::move(p));
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) {
    auto it = photos.find(kept[i].ID);
    if (it == photos.end() || !it->second.Category.empty()) continue;  // gone or categorized meanwhile
    TriageCard card{std::move(it->second), kept[i].Status, kept[i].Problem, std::nullopt};
    if (scores && scoredQueue(card.State)) card.Suggestions = scores->of(card.Photo.ID);
    if (encoder && card.State == catalog::triage_queue::Pending) {
      // A waiting photo that has its vector needs only a categorization, not indexing.
      try {
        embeddings.Embedding(ctx, card.Photo.ID, encoder->Space());
        card.Indexed = true;
      } catch (const common::NoRows&) {
      }
    }
    page.Cards.push_back(std::move(card));
  }
  return page;
}

}  // namespace ondalux::library
