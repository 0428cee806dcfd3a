#pragma once
// The photo selection every list view sends, how it becomes a query condition, and pages.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/part.h"
#include "catalog/photos.h"

namespace ondalux::catalog {

inline constexpr const char* kUncategorized = "uncategorized";
inline constexpr const char* kInvalidSelection = "invalid photo selection";
inline constexpr int kDefaultPageSize = 60;
inline constexpr int kMaxPageSize = 200;
inline constexpr size_t kMaxSelectionIDs = 20000;
inline constexpr size_t kMaxFilterTags = 32;

/// Sorts by the date the camera recorded: newest or oldest first, photos without one last.
inline constexpr const char* kSortCapturedNewest = "captured-newest";
inline constexpr const char* kSortCapturedOldest = "captured-oldest";

/// Whether SORT is one of the capture-date sorts.
bool capturedSort(const std::string& sort);

/// Which photos a view lists. Every field may be absent in JSON (empty, false or 0).
struct Filter {
  std::string Category;  // a category id, "uncategorized", or empty for any
  std::string Album;
  std::string Name;  // part of the file name, ASCII letters compared without case
  std::vector<std::string> Tags;
  bool AllTags = false;
  std::string Sort;  // "name", "distance", "captured-newest", "captured-oldest", anything else: newest read first
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string RunID;
  std::string Outcome;  // with a run: an item state or "exportable"
  std::string RunCategory;
};

void to_json(nlohmann::ordered_json& j, const Filter& filter);
void from_json(const nlohmann::ordered_json& j, Filter& filter);

/// One page of photos and the number matching the filter regardless of offset and limit.
struct Page {
  std::vector<Photo> Photos;
  int64_t Total = 0;
};

void to_json(nlohmann::ordered_json& j, const Page& page);

/// The photo lists every view shows.
class PageStore : protected StorePart {
public:
  /// One page of the photos matching FILTER, with the total count.
  Page GetPage(const Context& ctx, const Filter& filter);
  /// Every photo matching FILTER, by id; sort, offset and limit are ignored.
  std::vector<Photo> Selection(const Context& ctx, const Filter& filter);
  /// The photos with these ids (missing ones are left out). Fails with "invalid photo
  /// selection" unless there are 1 to 20,000 distinct valid ids.
  std::vector<Photo> PhotosByID(const Context& ctx, const std::vector<std::string>& ids);
  /// The first LIMIT photos whose name contains TEXT; empty text throws NoRows.
  std::vector<Photo> FindByName(const Context& ctx, const std::string& text, int limit);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
