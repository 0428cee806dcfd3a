#pragma once
// Categories (the user's sorting rules) and their example images.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/part.h"

namespace ondalux::catalog {

inline constexpr size_t kMaxQueryBytes = 2048;
inline constexpr int kMaxExamples = 10;

inline constexpr const char* kInvalidCategory =
    "enter a portable category name, a prompt, and distances between 0 and 2";
inline constexpr const char* kCategoryListChanged = "category list changed";
inline constexpr const char* kCategoryRepeated = "category repeated";
inline constexpr const char* kCategoryGone = "category no longer exists";

/// An example image of a category. Data is never sent to the interface.
struct Example {
  std::string ID;
  std::string Name;
  std::string Data;
};

/// A category: a portable name, the description that is embedded, and one cutoff per model
/// family. Count and Examples are filled on reads and ignored on saves.
struct Category {
  std::string ID;
  std::string Name;
  std::string Query;
  double CLIP = 0;
  double SigLIP = 0;
  int64_t Count = 0;
  std::vector<Example> Examples;
};

void to_json(nlohmann::ordered_json& j, const Example& e);
void to_json(nlohmann::ordered_json& j, const Category& c);
/// Reads the fields a save request carries; absent or null fields stay empty or 0.
/// Throws common::Error when a field has the wrong type.
void from_json(const nlohmann::ordered_json& j, Category& c);

/// Whether the name is a portable name other than "uncategorized" (in any case), the query is
/// 1-2048 bytes of valid UTF-8 and both cutoffs lie in (0, 2].
bool validCategory(std::string_view name, std::string_view query, double clip, double siglip);
inline bool validCategory(const Category& c) { return validCategory(c.Name, c.Query, c.CLIP, c.SigLIP); }

/// The categories in display order and their example images.
class CategoryStore : protected StorePart {
public:
  /// Every category in display order with its photo count and examples (no data); one query.
  std::vector<Category> Categories(const Context& ctx);
  /// Trims and validates C, then updates the row of C.ID or, with an empty id, inserts a new
  /// category after the last; returns its id. Fails with kInvalidCategory, kEntryGone or the
  /// database's unique-constraint error.
  std::string SaveCategory(const Context& ctx, Category c);
  /// Deletes the category and its examples and clears its photos' assignments; kEntryGone
  /// when there is no such category.
  void DeleteCategory(const Context& ctx, const std::string& id);
  /// DeleteCategory for each of IDS in one transaction: all of them or, when one is gone
  /// (kEntryGone), none.
  void DeleteCategories(const Context& ctx, const std::vector<std::string>& ids);
  /// Clears every assignment and replaces all categories with the built-in defaults.
  void ResetCategories(const Context& ctx);
  /// Sets each category's position to its index in IDS, which must name every category once;
  /// fails with kCategoryListChanged, kCategoryRepeated or kEntryGone and changes nothing.
  void Reorder(const Context& ctx, const std::vector<std::string>& ids);
  /// Reads a definitions text and appends its categories whose names are new; returns how
  /// many were added. A text that fails to read changes nothing.
  int ImportCategories(const Context& ctx, std::string_view yaml, bool siglip);
  /// The definitions text of every category, with SigLIP or CLIP cutoffs as maxDistance.
  std::string ExportCategories(const Context& ctx, bool siglip);
  /// Stores an example image for the category while it has fewer than ten; returns its id.
  /// Fails with kEntryGone at the limit, or kCategoryGone for an unknown category.
  std::string AddExample(const Context& ctx, const std::string& categoryID, const std::string& name,
                         std::string_view data);
  /// The category's examples with their data, oldest first.
  std::vector<Example> Examples(const Context& ctx, const std::string& categoryID);
  /// Deletes one example; kEntryGone when there is none with that id.
  void RemoveExample(const Context& ctx, const std::string& id);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
