#pragma once
// Sources (folders or single files the user added) and photo records (one image file each).

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondalux::catalog {

inline constexpr const char* kEntryGone = "entry no longer exists or limit reached";

/// A source: a folder or a single file, recorded by its resolved absolute path.
struct Root {
  std::string ID;
  std::string Path;
  bool Individual = false;
  bool Available = false;  // computed when read: the path is still a file (or folder)
};

void to_json(nlohmann::json& j, const Root& root);
void from_json(const nlohmann::json& j, Root& root);

namespace photo_status {
inline constexpr const char* Ready = "ready";
inline constexpr const char* Unreadable = "unreadable";
inline constexpr const char* Unavailable = "unavailable";
}  // namespace photo_status

/// One catalogued image file and its current assignment.
struct Photo {
  std::string ID;
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  int64_t Modified = 0;  // nanoseconds since the Unix epoch
  std::string Digest;    // empty when reading the file failed
  std::string Status;
  std::string Problem;
  bool Present = false;
  std::string Category;
  std::string CategoryName;
  bool Manual = false;
  std::optional<double> Distance;
  std::string Space;
  nlohmann::json Metadata = nlohmann::json::object();  // the camera metadata record as JSON
  int64_t Processed = 0;                               // milliseconds since the Unix epoch
};

void to_json(nlohmann::json& j, const Photo& photo);

/// A photo linked to a source, as relinking needs it.
struct RelinkEntry {
  std::string ID;
  std::string Relative;
  std::string Digest;
  int64_t Size = 0;
};

/// What a rescan needs to recognise an unchanged photo without reading it.
struct PhotoStamp {
  std::string Path;
  std::string ID;
  int64_t Size = 0;
  int64_t Modified = 0;
  std::string Status;
};

/// The sixteen values of the photo row, selected from `photos p LEFT JOIN categories c`.
/// Every query that returns photos selects exactly these, in this order.
inline constexpr const char* kPhotoColumns =
    "p.id, p.path, p.name, p.size, p.modified, p.digest, p.status, p.problem, p.processed, "
    "coalesce(p.category_id, ''), coalesce(c.name, ''), p.manual, p.distance, p.assigned_space, p.metadata, "
    "EXISTS(SELECT 1 FROM root_photos rp WHERE rp.photo_id = p.id AND rp.present = 1)";
inline constexpr const char* kPhotoFrom = " FROM photos p LEFT JOIN categories c ON c.id = p.category_id";

/// Reads the photo row at the statement's current step; throws when the metadata is not JSON.
Photo scanPhoto(SQLite::Statement& st);

/// Throws "entry no longer exists or limit reached" when a statement that must touch a row
/// touched none.
void changed(int affectedRows);

/// Inside a transaction: inserts ROOT, or when its path is known, keeps that row (with the new
/// path text) and returns it with its existing id.
Root addRoot(SQLite::Database& db, const Root& root);

/// Inside a transaction: writes PHOTO (insert, or rewrite of the file facts of an existing id),
/// deletes everything derived from the old file content and stores THUMB when non-empty.
/// An automatic category is cleared on rewrite; a manual one is kept.
void savePhoto(SQLite::Database& db, const Photo& photo, std::string_view thumb);

}  // namespace ondalux::catalog
