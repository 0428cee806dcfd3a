// The review cache: rules and suggestions rebuilt only when the review counters move, and the
// triage pages read through it.

#include "library/review.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "catalog/embeddings.h"
#include "common/error.h"
#include "common/parallel.h"
#include "library/rules.h"

namespace ondalux::library {

namespace {

// An empty queue name, meaning all queues, passes this test, so Triage applies it again to the
// state of each card.
bool scoredQueue(const std::string& queue) {
  return queue != catalog::triage_queue::Failed && queue != catalog::triage_queue::Unavailable;
}

// Keeps the three smallest distances of V to RULES in NEAR, ascending; a later rule goes
// behind an earlier one at equal distance.
void nearestInto(std::span<const float> v, const std::vector<vision::Rule>& rules, Scores::Near& near) {
  near.Count = 0;
  for (size_t r = 0; r < rules.size(); ++r) {
    const auto& rv = rules[r].Vector;
    // For unit vectors the squared distance is 2 - 2·dot, so a dot product of 0.5 gives a distance
    // of 1. The clamp keeps rounding, such as a dot product slightly above 1, from putting a
    // negative number under the root. An empty vector or one of another size counts as infinitely
    // far and is skipped.
    double d = v.empty() || v.size() != rv.size() ? std::numeric_limits<double>::infinity()
                                                  : std::sqrt(2.0 * (1.0 - std::clamp(vision::Dot(v, rv), -1.0, 1.0)));
    if (!std::isfinite(d)) continue;
    int at = near.Count;
    while (at > 0 && near.Distance[at - 1] > d) --at;
    if (at >= kSuggestionCount) continue;
    // When all three places are taken, shifting starts at the last one and overwrites it. With
    // 0.4, 0.7 and 0.9 kept, a distance of 0.5 goes in at index 1, 0.7 moves to index 2 and 0.9
    // drops out.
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

// NEAR holds indexes, so RULES must be the same list, in the same order, that nearestInto was
// given. A distance equal to the limit is not eligible.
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
  // Null stands for suggestions that were not computed, while an empty array means that the photo
  // was scored and no rule was kept. Setting the key here also fixes its place before "indexed".
  j = nlohmann::ordered_json{{"photo", c.Photo}, {"state", c.State}, {"problem", c.Problem}, {"suggestions", nullptr}};
  if (c.Suggestions) j["suggestions"] = *c.Suggestions;
  j["indexed"] = c.Indexed;
}

void to_json(nlohmann::ordered_json& j, const TriagePage& p) {
  j = nlohmann::ordered_json{
      {"cards", nlohmann::ordered_json::array()}, {"counts", p.Counts}, {"total", p.Total}, {"offset", p.Offset}};
  for (const auto& c : p.Cards) j["cards"].push_back(c);
}

// Goes through the same two steps as the cached scores, so one vector gets the same ranking and
// eligibility either way.
std::vector<Suggestion> nearest(std::span<const float> v, const std::vector<vision::Rule>& rules) {
  Scores::Near near;
  nearestInto(v, rules, near);
  return suggestionsOf(near, rules);
}

// The binary search relies on ByPhoto being sorted by id, which score does before it hands the
// object out.
std::optional<std::vector<Suggestion>> Scores::of(const std::string& photoID) const {
  auto it = std::lower_bound(ByPhoto.begin(), ByPhoto.end(), photoID,
                             [](const auto& entry, const std::string& id) { return entry.first < id; });
  if (it == ByPhoto.end() || it->first != photoID) return std::nullopt;
  return suggestionsOf(it->second, *Rules);
}

std::optional<double> Scores::best(const std::string& photoID) const {
  auto it = std::lower_bound(ByPhoto.begin(), ByPhoto.end(), photoID,
                             [](const auto& entry, const std::string& id) { return entry.first < id; });
  // The count must be tested before the distance is read: with no rule kept, the first slot still
  // holds its initial 0 and would pass for a perfect match.
  if (it == ByPhoto.end() || it->first != photoID || it->second.Count == 0) return std::nullopt;
  return it->second.Distance[0];
}

// The caller holds mu_ and passes the rules counter it read beforehand. The cached list is reused
// only if store, space and counter all match.
ReviewCache::RuleList ReviewCache::loadRules(const common::Context& ctx, catalog::CategoryStore& categories,
                                             catalog::ReviewStore& review, vision::Encoder& encoder, int64_t version) {
  const std::string space = encoder.Space();
  if (rules_ && ruledb_ == &categories && space_ == space && ruleVersion_ == version) return rules_;
  auto rules = std::make_shared<const std::vector<vision::Rule>>(LoadRules(ctx, categories, encoder));
  // Building takes time, so the counter is read again. If it moved, say from 7 to 8, the list
  // could mix old and new categories; throwing before the members are touched leaves the earlier
  // cache as it was.
  if (review.GetReviewVersion(ctx).Rules != version) throw common::Error(kRulesChanged);
  ruledb_ = &categories;
  space_ = space;
  ruleVersion_ = version;
  rules_ = std::move(rules);
  // Scores hold indexes into the rule list they were made with, so they go when the list is
  // replaced.
  scores_.reset();
  embeddingVersion_ = -1;
  return rules_;
}

std::vector<vision::Rule> ReviewCache::Rules(const common::Context& ctx, catalog::CategoryStore& categories,
                                             catalog::ReviewStore& review, vision::Encoder& encoder) {
  std::lock_guard lock(mu_);
  // The caller gets a copy, which later rebuilds of the cache do not affect.
  return *loadRules(ctx, categories, review, encoder, review.GetReviewVersion(ctx).Rules);
}

std::shared_ptr<const Scores> ReviewCache::score(const common::Context& ctx, catalog::CategoryStore& categories,
                                                 catalog::ReviewStore& review, catalog::VectorSpaceStore& vectors,
                                                 vision::Encoder& encoder) {
  // Held through the whole computation: a second caller waits here and then finds the finished
  // scores instead of computing them again.
  std::lock_guard lock(mu_);
  catalog::ReviewVersion before = review.GetReviewVersion(ctx);
  RuleList rules = loadRules(ctx, categories, review, encoder, before.Rules);
  // Comparing the embeddings counter is enough here, because loadRules has just dropped the scores
  // if the rules were rebuilt.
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
        // Rows are dealt out in turn: with 4 shares, share 1 takes rows 1, 5, 9 and so on. Each
        // row belongs to one share, which alone writes its entry in near, so no lock is needed.
        for (size_t i = share; i < view.Rows; i += shares) {
          if (share == 0 && ctx.cancelled()) return;
          nearestInto(view.row(i), *rules, near[i]);
        }
      });
      // A cancelled share 0 stops early and leaves entries with a count of 0. Throwing here keeps
      // them from being stored as photos without suggestions.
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
  // If only the embeddings moved, the scores are still returned but not cached, so the next call
  // computes them again.
  if (now.Embeddings == before.Embeddings) {
    scores_ = scores;
    embeddingVersion_ = before.Embeddings;
  }
  return scores;
}

// The queue asked for in the page's order, and the photos per queue.
struct ReviewCache::Ordered {
  // Owner and generation identify the state of the catalog's rows, and the fields below identify
  // the request. The pointers in kept may be followed only while the rows are held and both still
  // match.
  const void* owner = nullptr;
  uint64_t generation = 0;
  std::string space, sort, queue;
  std::shared_ptr<const Scores> scores;  // what the best order was made with; empty otherwise
  std::vector<const catalog::TriageRow*> kept;
  std::map<std::string, int64_t> counts;
};

// Constructor and destructor are defined in this file because Ordered is incomplete in the header,
// and unique_ptr needs the full type to delete it.
ReviewCache::ReviewCache() = default;

// The nearest distance of every photo SCORES suggests something for, by id; made once per scores.
const std::unordered_map<std::string_view, double>& ReviewCache::nearestOf(
    const std::shared_ptr<const Scores>& scores) {
  if (nearestScores_ != scores) {
    // The keys are views of ids inside the scores. The old keys are cleared before nearestScores_
    // lets go of the scores they point into, and holding the new scores keeps the new keys valid.
    nearest_.clear();
    nearest_.reserve(scores->ByPhoto.size());
    for (const auto& [id, near] : scores->ByPhoto)
      if (near.Count > 0) nearest_.emplace(id, near.Distance[0]);
    nearestScores_ = scores;
  }
  return nearest_;
}

ReviewCache::~ReviewCache() = default;

// Visits the triage rows twice, first to see whether anything is wanted and then to cut the page,
// with scoring in between and outside the hold of the rows. Rows may change between the visits, so
// a photo that was not scored simply gets no suggestions.
TriagePage ReviewCache::Triage(const common::Context& ctx, catalog::CategoryStore& categories,
                               catalog::ReviewStore& review, catalog::VectorSpaceStore& vectors,
                               catalog::PageStore& pages, catalog::EmbeddingStore& embeddings, vision::Encoder* encoder,
                               const catalog::Filter& filter, const std::string& queue, const std::string& focusID,
                               bool withSuggestions) {
  const std::string space = encoder ? encoder->Space() : std::string();
  // The photos the filter selects besides having no category; none when it selects them all.
  catalog::Filter others = filter;
  others.Category.clear();
  // Left unset, it lets every row through; a set that is present but empty lets none through.
  std::optional<std::unordered_set<std::string>> selected;
  if (auto ids = vectors.SelectedIDs(ctx, others)) selected.emplace(ids->begin(), ids->end());
  auto wanted = [&](const catalog::TriageRow& r) {
    return (queue.empty() || r.Status == queue) && (!selected || selected->count(r.ID) > 0);
  };

  // Scored only when something waits in the queue.
  bool any = false;
  review.WithTriageRows(ctx, space, filter.Sort, [&](const catalog::TriageView& view) {
    any = std::any_of(view.Rows.begin(), view.Rows.end(), [&](const catalog::TriageRow* r) { return wanted(*r); });
  });
  std::shared_ptr<const Scores> scores;
  if (any && encoder && withSuggestions && scoredQueue(queue))
    scores = score(ctx, categories, review, vectors, *encoder);
  // Without scores, a request for "best" keeps the order in which the catalog delivers the rows.
  const bool best = filter.Sort == "best" && scores;

  TriagePage page;
  // A limit out of range falls back to the default instead of the nearest bound: 100 gives 24, not
  // 60.
  const int64_t size = filter.Limit >= 1 && filter.Limit <= kMaxTriagePageSize ? filter.Limit : kTriagePageSize;
  // Holds copies of the strings, because the row pointers must not be used after the hold of the
  // rows ends.
  std::vector<catalog::TriageCandidate> slice;
  review.WithTriageRows(ctx, space, filter.Sort, [&](const catalog::TriageView& view) {
    std::lock_guard lock(orderedMu_);
    // Unchanged rows and scores give the same order: it is kept between pages.
    const bool keep = !selected && view.Generation != 0;
    // Offset, limit and focus are not compared, so moving between pages reuses the order. Scores
    // are compared by pointer, and as null unless they decide the order, so new scores do not
    // disturb other sorts.
    if (!(keep && ordered_ && ordered_->owner == view.Owner && ordered_->generation == view.Generation &&
          ordered_->space == space && ordered_->sort == filter.Sort && ordered_->queue == queue &&
          ordered_->scores == (best ? scores : nullptr))) {
      auto o = std::make_unique<Ordered>();
      o->owner = view.Owner;
      o->generation = view.Generation;
      o->space = space;
      o->sort = filter.Sort;
      o->queue = queue;
      if (best) o->scores = scores;
      // A handful of queues: counted by a short list rather than a map lookup per row.
      std::vector<std::pair<const std::string*, int64_t>> counts;
      for (const catalog::TriageRow* r : view.Rows) {
        // Rows are counted before the queue is tested, so the counts cover all queues within the
        // filter, not just the one asked for.
        if (selected && selected->count(r->ID) == 0) continue;
        auto c = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return *e.first == r->Status; });
        if (c == counts.end()) c = counts.insert(counts.end(), {&r->Status, 0});
        ++c->second;
        if (queue.empty() || r->Status == queue) o->kept.push_back(r);
      }
      for (const auto& [status, n] : counts) o->counts[*status] = n;
      if (best) {
        // Nearest first, photos without a suggestion last, the page's order between equals.
        const auto& nearest = nearestOf(scores);
        // The position is the second part of the key, so equal distances keep their earlier order
        // although std::sort is not stable. Distances 0.8, none, 0.3 and 0.8 give the positions 2,
        // 0, 3, 1.
        std::vector<std::pair<double, uint32_t>> keyed(o->kept.size());
        for (size_t i = 0; i < o->kept.size(); ++i) {
          auto it = nearest.find(o->kept[i]->ID);
          keyed[i] = {it == nearest.end() ? std::numeric_limits<double>::infinity() : it->second,
                      static_cast<uint32_t>(i)};
        }
        std::sort(keyed.begin(), keyed.end());
        std::vector<const catalog::TriageRow*> sorted;
        sorted.reserve(o->kept.size());
        for (const auto& [d, i] : keyed) sorted.push_back(o->kept[i]);
        o->kept = std::move(sorted);
      }
      ordered_ = std::move(o);
    }
    const Ordered& o = *ordered_;
    page.Counts = o.counts;
    page.Total = static_cast<int64_t>(o.kept.size());
    if (o.kept.empty()) return;
    // A negative offset becomes 0 and one past the end becomes the start of the last page: with 50
    // rows and a size of 24, an offset of 100 gives 48. An offset within range is not rounded, so
    // 30 stays 30.
    int64_t offset = std::min(std::max<int64_t>(filter.Offset, 0), size * ((page.Total - 1) / size));
    if (!focusID.empty()) {
      for (size_t i = 0; i < o.kept.size(); ++i)
        if (o.kept[i]->ID == focusID) {
          // The focused photo overrides the requested offset: at index 30 with a size of 24, the
          // page starts at 24. If it is not in the queue, the offset stays.
          offset = size * (static_cast<int64_t>(i) / size);
          break;
        }
    }
    page.Offset = offset;
    const size_t end = std::min(o.kept.size(), static_cast<size_t>(offset + size));
    for (size_t i = static_cast<size_t>(offset); i < end; ++i)
      slice.push_back(catalog::TriageCandidate{o.kept[i]->ID, o.kept[i]->Status, o.kept[i]->Problem});
    // Rows seen for one call alone are not kept past it.
    if (!keep) ordered_.reset();
  });
  if (slice.empty()) return page;

  std::vector<std::string> ids;
  for (const auto& c : slice) ids.push_back(c.ID);
  std::map<std::string, catalog::Photo> photos;
  // Keyed by id, so neither the order of the returned photos nor gaps among them matter.
  for (auto& p : pages.PhotosByID(ctx, ids)) photos.emplace(p.ID, std::move(p));
  // Skipped photos are not replaced, so a page may hold fewer cards than its slice while the total
  // still includes them.
  for (auto& c : slice) {
    auto it = photos.find(c.ID);
    if (it == photos.end() || !it->second.Category.empty()) continue;  // gone or categorized meanwhile
    TriageCard card{std::move(it->second), std::move(c.Status), std::move(c.Problem), std::nullopt};
    // The state is tested per card because a page over all queues can mix scored and unscored
    // ones.
    if (scores && scoredQueue(card.State)) card.Suggestions = scores->of(card.Photo.ID);
    if (encoder && card.State == catalog::triage_queue::Pending) {
      // A waiting photo that has its vector needs only a categorization, not indexing.
      try {
        // Only whether this throws matters: NoRows leaves Indexed false, and other errors pass to
        // the caller.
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
