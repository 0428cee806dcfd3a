#pragma once
// The library statistics: counts, how photos spread over categories and tag sources, and how
// close the automatic assignments were; and the index coverage of the active space, kept in
// memory.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/jobs.h"
#include "catalog/part.h"

namespace ondalux::catalog {

/// Bins of the match-distance histogram: 1.1 <= d < 1.5 in steps of 0.02.
inline constexpr int kHistogramBins = 20;
inline constexpr int kRecentImports = 10;

/// One labelled count; ID is left out of JSON when empty.
struct Count {
  std::string ID;
  std::string Label;
  int64_t Count = 0;
};

struct Statistics {
  int64_t Total = 0;
  int64_t Categorized = 0;
  int64_t Uncategorized = 0;
  int64_t Categories = 0;
  int64_t Tagged = 0;
  int64_t Sessions = 0;
  std::vector<catalog::Count> Distribution;
  std::vector<catalog::Count> TagSources;
  std::array<int64_t, kHistogramBins> Histogram{};
  std::optional<double> Mean;
  std::optional<double> Median;
  std::vector<Job> Recent;
};

void to_json(nlohmann::ordered_json& j, const Count& c);
void to_json(nlohmann::ordered_json& j, const Statistics& s);

/// The histogram, mean and median of SORTED (ascending) match distances.
void summarizeDistances(const std::vector<double>& sorted, Statistics& out);

class StatisticsStore : protected StorePart {
public:
  /// The statistics of the whole catalog; each query sees its own snapshot.
  Statistics Stats(const Context& ctx);

  /// What IndexCoverage counts for SPACE (ready photos present in a source, how many of them
  /// have an embedding in SPACE), from counts kept in memory: the first call for a space counts
  /// every photo, later ones read again only the photos written since on the connection.
  std::pair<int64_t, int64_t> Coverage(const Context& ctx, const std::string& space);

protected:
  explicit StatisticsStore(Connection& connection);
  ~StatisticsStore();

private:
  struct Counted;
  std::pair<int64_t, int64_t> uncached(const Context& ctx, const std::string& space);
  std::unique_ptr<Counted> counted_;
};

}  // namespace ondalux::catalog
