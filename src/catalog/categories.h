#pragma once
// Categories (the user's sorting rules) and their example images.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace ondalux::catalog {

inline constexpr size_t kMaxQueryBytes = 2048;
inline constexpr int kMaxExamples = 10;

inline constexpr const char* kInvalidCategory = "enter a portable category name, a prompt, and distances between 0 and 2";
inline constexpr const char* kCategoryListChanged = "category list changed";
inline constexpr const char* kCategoryRepeated = "category repeated";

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

void to_json(nlohmann::json& j, const Example& e);
void to_json(nlohmann::json& j, const Category& c);
/// Reads the fields a save request carries; absent or null fields stay empty or 0.
/// Throws common::Error when a field has the wrong type.
void from_json(const nlohmann::json& j, Category& c);

/// Whether the name is a portable name other than "uncategorized" (in any case), the query is
/// 1-2048 bytes of valid UTF-8 and both cutoffs lie in (0, 2].
bool validCategory(std::string_view name, std::string_view query, double clip, double siglip);
inline bool validCategory(const Category& c) { return validCategory(c.Name, c.Query, c.CLIP, c.SigLIP); }

/// Inserts C as a new row at POSITION with C.ID; database errors propagate.
void insertCategory(SQLite::Database& db, const Category& c, int64_t position);

/// Inserts the built-in default categories at positions 0, 1, 2 ...; runs inside the
/// caller's transaction.
void seed(SQLite::Database& db);

}  // namespace ondalux::catalog
