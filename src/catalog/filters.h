#pragma once
// The photo selection every list view sends, how it becomes a query condition, and pages.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/photos.h"

namespace ondalux::catalog {

inline constexpr const char* kUncategorized = "uncategorized";
inline constexpr const char* kInvalidSelection = "invalid photo selection";
inline constexpr int kDefaultPageSize = 60;
inline constexpr int kMaxPageSize = 200;
inline constexpr size_t kMaxSelectionIDs = 20000;
inline constexpr size_t kMaxFilterTags = 32;

/// Which photos a view lists. Every field may be absent in JSON (empty, false or 0).
struct Filter {
  std::string Category;  // a category id, "uncategorized", or empty for any
  std::string Album;
  std::string Name;  // part of the file name, ASCII letters compared without case
  std::vector<std::string> Tags;
  bool AllTags = false;
  std::string Sort;  // "name", "distance", anything else: newest first
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string RunID;
  std::string Outcome;  // with a run: an item state or "exportable"
  std::string RunCategory;
};

void to_json(nlohmann::json& j, const Filter& filter);
void from_json(const nlohmann::json& j, Filter& filter);

/// One page of photos and the number matching the filter regardless of offset and limit.
struct Page {
  std::vector<Photo> Photos;
  int64_t Total = 0;
};

void to_json(nlohmann::json& j, const Page& page);

/// A value bound to one "?" placeholder.
using Arg = std::variant<std::string, int64_t, double>;
using Args = std::vector<Arg>;

/// A query condition over the photos table (named `p`) and its arguments in placeholder order.
struct Condition {
  std::string sql;  // begins with " WHERE 1"
  Args args;
};

/// The condition selecting FILTER's photos; values are only ever bound, never spliced in.
/// Sort, offset and limit do not affect it.
Condition filterSQL(const Filter& filter);

/// "?,?,?" for IDS and the ids as arguments. Throws "invalid photo selection" unless there are
/// 1 to 20,000 distinct valid ids.
Condition idsArgs(const std::vector<std::string>& ids);

/// Binds ARGS to the statement's placeholders starting at FIRST (1-based).
void bindArgs(SQLite::Statement& st, const Args& args, int first = 1);

/// Runs QUERY (which selects the photo row) and reads every row; one unreadable row fails all.
std::vector<Photo> photos(SQLite::Database& db, const std::string& query, const Args& args);

}  // namespace ondalux::catalog
