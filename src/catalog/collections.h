#pragma once
// A photo's category assignment, albums, and the remembered search texts.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace ondalux::catalog {

inline constexpr const char* kInvalidAlbumName = "enter a valid album name";
inline constexpr int kHistoryLimit = 20;

/// A photo's category decision. A manual one is never replaced by an automatic writer.
struct Assignment {
  std::string Category;  // empty: no category
  bool Manual = false;
  std::optional<double> Distance;  // automatic decisions only
  std::string Space;               // embedding space of an automatic decision
};

/// A named, hand-made set of photos.
struct Album {
  std::string ID;
  std::string Name;
  int64_t Count = 0;
};

/// One remembered search text and when it was last used.
struct Query {
  std::string ID;
  std::string Text;
  int64_t At = 0;
};

void to_json(nlohmann::json& j, const Assignment& a);
void to_json(nlohmann::json& j, const Album& a);
void to_json(nlohmann::json& j, const Query& q);

/// Writes A into the photo's row on DB, inside whatever transaction the caller holds. With
/// ONLY_IF_AUTOMATIC a manual or missing photo is left alone silently; without it a missing
/// photo fails with "entry no longer exists or limit reached".
void assign(SQLite::Database& db, const std::string& photoID, const Assignment& a, bool onlyIfAutomatic);

}  // namespace ondalux::catalog
