#pragma once
// Sources (folders or single files the user added) and photo records (one image file each).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/part.h"
#include "common/time.h"

namespace ondalux::catalog {

/// A source: a folder or a single file, recorded by its resolved absolute path.
struct Root {
  std::string ID;
  std::string Path;
  bool Individual = false;
  bool Available = false;  // computed when read: the path is still a file (or folder)
};

void to_json(nlohmann::ordered_json& j, const Root& root);
void from_json(const nlohmann::ordered_json& j, Root& root);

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
  common::UnixNanos Modified = 0;
  std::string Digest;  // empty when reading the file failed
  std::string Status;
  std::string Problem;
  bool Present = false;
  std::string Category;
  std::string CategoryName;
  bool Manual = false;
  std::optional<double> Distance;
  std::string Space;
  nlohmann::ordered_json Metadata = nlohmann::ordered_json::object();  // the camera metadata record as JSON
  common::UnixMillis Processed = 0;
};

void to_json(nlohmann::ordered_json& j, const Photo& photo);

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
  common::UnixNanos Modified = 0;
  std::string Status;
};

/// A photo linked to a source as a rescan first sees it: the photo's stamp, and the link row's
/// row id, relative path and presence.
struct LinkStamp : PhotoStamp {
  int64_t Link = 0;
  std::string Relative;
  bool Present = false;
};

/// A photo a scan found through a source. LINK is the row id of its link when PhotoStamps loaded
/// that link present and with exactly RELATIVE; 0 when the link is new or has to change.
struct FoundLink {
  std::string PhotoID;
  std::string Relative;
  int64_t Link = 0;
};

/// What AddRoots stored: each source as stored (a known path keeps its row and id), and the ids
/// of the sources whose paths were not known before.
struct StoredRoots {
  std::vector<Root> Roots;
  std::set<std::string> Added;
};

/// True when PATH is LOCATION itself or lies below it.
bool within(const std::string& path, const std::string& location);

/// Sources and photo records. A lookup that finds nothing throws common::NoRows.
class PhotoStore : protected StorePart {
public:
  /// Stores ROOT; a known path keeps its existing row and id, which is returned.
  Root AddRoot(const Context& ctx, const Root& root);
  /// Stores ROOTS as AddRoot does, in one transaction, so that a drop of thousands of files
  /// registers them all or none. A new single file inside an export destination is reported as
  /// added but not stored: its scan refuses it, and a stored one would be scanned by every
  /// later rescan.
  StoredRoots AddRoots(const Context& ctx, const std::vector<Root>& roots);
  /// Every source in byte order of its path, with Available looked up now.
  std::vector<Root> Roots(const Context& ctx);
  /// Deletes the source and every photo no other source links to.
  void ForgetRoot(const Context& ctx, const std::string& rootID);
  /// Every photo linked to the source, with its relative path, digest and size.
  std::vector<RelinkEntry> RelinkEntries(const Context& ctx, const std::string& rootID);
  /// Moves the source to ROOT.Path and each photo of MOVES (id -> new path) to its new path,
  /// dropping the moved photos' links to other sources. One transaction.
  void Relink(const Context& ctx, const Root& root, const std::map<std::string, std::string>& moves);
  /// The photo with that id.
  Photo GetPhoto(const Context& ctx, const std::string& id);
  /// The photo at exactly that path (byte comparison).
  Photo ByPath(const Context& ctx, const std::string& path);
  /// Writes the photo and its link to the source as seen by SCAN, in one transaction: a known id
  /// keeps its path and name and a manual category, and loses everything derived from the old
  /// file content; THUMB is stored when non-empty.
  void SavePhoto(const Context& ctx, const Photo& photo, const std::string& rootID, const std::string& relative,
                 const std::string& scanID, std::string_view thumb);
  /// Marks the photo as found through the source by SCAN without touching the photo.
  void Touch(const Context& ctx, const std::string& rootID, const std::string& photoID, const std::string& relative,
             const std::string& scanID);
  /// Touch for many photos of one source in one transaction. The links named by row id get the
  /// scan id with one statement when every one of them is still a present link of the source;
  /// the other entries (or all of them, when one of those rows changed) are written one by one.
  void TouchMany(const Context& ctx, const std::string& rootID, const std::vector<FoundLink>& entries,
                 const std::string& scanID);
  /// Every photo linked to the source with its path, id, size, modification time and status, and
  /// the link row: what a rescan compares with the disk before reading anything. In row order.
  std::vector<LinkStamp> PhotoStamps(const Context& ctx, const std::string& rootID);
  /// Marks every link of the source that SCAN did not see as not present.
  void FinishRoot(const Context& ctx, const std::string& rootID, const std::string& scanID);
  /// The stored thumbnail JPEG of the photo.
  std::string Thumbnail(const Context& ctx, const std::string& photoID);
  /// Deletes all photos, sources, jobs and duplicate decisions; categories, albums, history and
  /// settings stay.
  void ClearLibrary(const Context& ctx);
  /// Attaches the file at PATH to the photo: it becomes a single-file source, and the photo
  /// takes FACTS' size, modification time, digest and metadata, the thumbnail, and is ready.
  void AttachReplacement(const Context& ctx, const std::string& photoID, const std::string& path, const Photo& facts,
                         std::string_view thumb);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
