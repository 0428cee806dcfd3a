#pragma once
// The capture-date order of the photo lists: its sort names, and the years of a filter's photos
// with where each begins in that order, for jumping through a long library.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/filters.h"
#include "catalog/part.h"

namespace ondalux::catalog {

/// The photos of one capture year: the year as the date writes it (four digits), how many there
/// are, and the offset of the first of them in the list's order.
struct TimelineYear {
  std::string Year;
  int64_t Count = 0;
  int64_t Offset = 0;
};

void to_json(nlohmann::ordered_json& j, const TimelineYear& year);

/// The years of a filter's dated photos in the order of its sort, then the photos without a
/// date, which come last in either direction.
struct Timeline {
  std::vector<TimelineYear> Years;
  int64_t Undated = 0;
  int64_t UndatedOffset = 0;
};

void to_json(nlohmann::ordered_json& j, const Timeline& timeline);

class TimelineStore : protected StorePart {
public:
  /// The years of the photos matching FILTER, oldest first when its sort is "captured-oldest",
  /// else newest first; the offsets are those of GetPage with that capture-date sort.
  Timeline GetTimeline(const Context& ctx, const Filter& filter);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
