#pragma once
// The review of photos without a category: the cache of category rules and of every photo's
// nearest rules, the triage pages built on it, and the suggestions of one vector.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/categories.h"
#include "catalog/embeddings.h"
#include "catalog/filters.h"
#include "catalog/review.h"
#include "catalog/vector_space.h"
#include "common/context.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {

inline constexpr const char* kRulesChanged = "category rules changed while ranking; try again";
inline constexpr int kSuggestionCount = 3;
inline constexpr int kTriagePageSize = 24;
inline constexpr int kMaxTriagePageSize = 60;

/// A nearby category and whether the photo would meet its cutoff.
struct Suggestion {
  std::string ID;
  std::string Name;
  double Distance = 0;
  double Cutoff = 0;
  bool Eligible = false;  // Distance < Cutoff
};

void to_json(nlohmann::ordered_json& j, const Suggestion& s);

/// The (at most three) rules nearest to the unit vector V, nearest first; an earlier rule stays
/// ahead at equal distance, and rules at a distance that is not finite are skipped.
std::vector<Suggestion> nearest(std::span<const float> v, const std::vector<vision::Rule>& rules);

/// One photo to review: its queue, its problem and its suggestions (none when not computed).
struct TriageCard {
  catalog::Photo Photo;
  std::string State;
  std::string Problem;
  std::optional<std::vector<Suggestion>> Suggestions;
  bool Indexed = false;  // the photo has a vector in the active space: it waits to be categorized
};

struct TriagePage {
  std::vector<TriageCard> Cards;
  std::map<std::string, int64_t> Counts;  // photos per queue; empty queues are absent
  int64_t Total = 0;                      // photos in the queue asked for
  int64_t Offset = 0;
};

void to_json(nlohmann::ordered_json& j, const TriageCard& c);
void to_json(nlohmann::ordered_json& j, const TriagePage& p);

/// The nearest rules of every scored photo, by photo id. Each entry keeps indexes into Rules.
struct Scores {
  struct Near {
    int Count = 0;
    int Rule[kSuggestionCount] = {};
    double Distance[kSuggestionCount] = {};
  };
  std::shared_ptr<const std::vector<vision::Rule>> Rules;
  std::vector<std::pair<std::string, Near>> ByPhoto;  // ascending photo id

  /// The suggestions of PHOTOID, or none when it was not scored.
  std::optional<std::vector<Suggestion>> of(const std::string& photoID) const;
  /// The nearest distance of PHOTOID, or none when it has no suggestion.
  std::optional<double> best(const std::string& photoID) const;
};

/// Category rules and per-photo suggestions, rebuilt only when the review counters say that the
/// rules or the embeddings changed. One per Library; every method may be called from any thread
/// (a categorization run and the triage view share one build).
class ReviewCache {
public:
  ReviewCache();
  ~ReviewCache();

  /// The rules of every category in ENCODER's space, in display order (LoadRules), cached per
  /// store, space and rules counter. Throws LoadRules' errors or kRulesChanged when a category
  /// changed while they were built.
  std::vector<vision::Rule> Rules(const common::Context& ctx, catalog::CategoryStore& categories,
                                  catalog::ReviewStore& review, vision::Encoder& encoder);

  /// One page of the photos without a category in QUEUE (empty: all), placed on the page of
  /// FOCUSID when it is among them. ENCODER may be null (no model). Suggestions are computed
  /// only with WITHSUGGESTIONS, an encoder and a queue other than "failed" or "unavailable".
  TriagePage Triage(const common::Context& ctx, catalog::CategoryStore& categories, catalog::ReviewStore& review,
                    catalog::VectorSpaceStore& vectors, catalog::PageStore& pages, catalog::EmbeddingStore& embeddings,
                    vision::Encoder* encoder, const catalog::Filter& filter, const std::string& queue,
                    const std::string& focusID, bool withSuggestions);

  /// The suggestions of every photo with a usable vector in ENCODER's space, cached while the
  /// embeddings counter stays. Throws kRulesChanged when a category changed meanwhile.
  std::shared_ptr<const Scores> score(const common::Context& ctx, catalog::CategoryStore& categories,
                                      catalog::ReviewStore& review, catalog::VectorSpaceStore& vectors,
                                      vision::Encoder& encoder);

private:
  using RuleList = std::shared_ptr<const std::vector<vision::Rule>>;
  RuleList loadRules(const common::Context& ctx, catalog::CategoryStore& categories, catalog::ReviewStore& review,
                     vision::Encoder& encoder,
                     int64_t version);  // mu_

  struct Ordered;

  std::mutex mu_;
  const catalog::CategoryStore* ruledb_ = nullptr;  // mu_
  std::string space_;                               // mu_
  int64_t ruleVersion_ = -1;                        // mu_
  RuleList rules_;                                  // mu_
  int64_t embeddingVersion_ = -1;                   // mu_
  std::shared_ptr<const Scores> scores_;            // mu_

  const std::unordered_map<std::string_view, double>& nearestOf(const std::shared_ptr<const Scores>& scores);

  // Taken inside the catalog's hold of the triage rows, which the order points into.
  std::mutex orderedMu_;
  std::unique_ptr<Ordered> ordered_;                      // orderedMu_
  std::shared_ptr<const Scores> nearestScores_;           // orderedMu_
  std::unordered_map<std::string_view, double> nearest_;  // orderedMu_: ids within nearestScores_
};

}  // namespace ondalux::library
