#pragma once
// What the review of uncategorized photos and the category gallery read: the change counters of
// rules and embeddings, the light rows of photos without a category (kept in memory and in step
// with the catalog for the triage pages), the gallery cards and the tags of one photo.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/filters.h"
#include "catalog/part.h"
#include "common/time.h"

namespace ondalux::catalog {

/// Two counters that database triggers advance: Rules after any change to categories or
/// examples, Embeddings after any change to embeddings. Equal counters mean unchanged data.
struct ReviewVersion {
  int64_t Rules = 0;
  int64_t Embeddings = 0;
  bool operator==(const ReviewVersion&) const = default;
};

namespace triage_queue {
inline constexpr const char* Pending = "pending";
inline constexpr const char* Unmatched = "unmatched";
inline constexpr const char* Manual = "manual";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Unavailable = "unavailable";
}  // namespace triage_queue

/// A photo without a category and the queue it is reviewed in.
struct TriageCandidate {
  std::string ID;
  std::string Status;  // one of triage_queue
  std::string Problem;
};

/// A photo without a category as the triage pages keep it: its queue, its problem and what it
/// is sorted by.
struct TriageRow {
  std::string ID;
  std::string Name;
  int64_t Processed = 0;
  std::string Status;  // one of triage_queue
  std::string Problem;
};

/// The kept triage rows of one space at one moment, in the order asked for. Generation changes
/// whenever the rows do, so that what was worked out from them may be kept while it stays; 0
/// for rows read for one call alone, which nothing keeps.
struct TriageView {
  const std::vector<const TriageRow*>& Rows;
  uint64_t Generation;
  const void* Owner;  // the store the rows belong to
};

/// One card of the category gallery.
struct CategoryCover {
  std::string ID;
  std::string Name;
  std::string Query;
  int64_t Count = 0;    // every photo assigned to the category
  int64_t Matches = 0;  // those passing the tag filter
  double Cutoff = 0;    // for the active model family
  std::string Cover;    // photo id, empty when the chosen photo has no thumbnail or there is none
  common::UnixMillis CoverAt = 0;
};

struct CategoryGallery {
  std::vector<CategoryCover> Cards;
  int64_t TotalCategories = 0;
  int64_t TotalPhotos = 0;  // photos with a category
  int64_t MatchingPhotos = 0;
};

void to_json(nlohmann::ordered_json& j, const CategoryCover& c);
void to_json(nlohmann::ordered_json& j, const CategoryGallery& g);

class ReviewStore : protected StorePart {
public:
  /// The two change counters, read together.
  catalog::ReviewVersion GetReviewVersion(const Context& ctx);
  /// The photos without a category that FILTER selects otherwise, each in its queue for SPACE
  /// (the active model's, empty when none): ordered by name for the sort "name", else newest
  /// processed first; then by id.
  std::vector<TriageCandidate> TriageCandidates(const Context& ctx, const std::string& space, const Filter& filter);
  /// One card per category whose name or description contains QUERY (ASCII letters without
  /// case), with the photos passing the tag filter counted and a cover chosen among them; with
  /// tags, categories without such photos are left out. SORT "count", "threshold" or by name;
  /// MODEL chooses the cutoff column ("siglip2": SigLIP, else CLIP).
  catalog::CategoryGallery GetCategoryGallery(const Context& ctx, const std::string& query, const std::string& sort,
                                              const std::string& model, const std::vector<std::string>& tags,
                                              bool allTags);

  /// Runs F with what TriageCandidates gives for SPACE and an empty filter of SORT, each row with
  /// its name and processed time, held against changes while F runs. The rows are kept in memory:
  /// the first call for a space reads every photo without a category, later ones only the photos
  /// written since on the connection. Throws common::Cancelled and catalog errors; the rows are
  /// then read again on the next call.
  void WithTriageRows(const Context& ctx, const std::string& space, const std::string& sort,
                      const std::function<void(const TriageView&)>& f);

protected:
  explicit ReviewStore(Connection& connection);
  ~ReviewStore();

private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

}  // namespace ondalux::catalog
