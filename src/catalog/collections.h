#pragma once
// A photo's category assignment, albums, and the remembered search texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/part.h"
#include "common/time.h"

namespace ondalux::catalog {

inline constexpr const char* kInvalidAlbumName = "enter a valid album name";
inline constexpr const char* kAlbumPhotoGone = "one of these photos is no longer in the library";
inline constexpr int kHistoryLimit = 20;

/// A photo's category decision. A manual one is never replaced by an automatic writer.
struct Assignment {
  std::string Category;  // empty: no category
  bool Manual = false;
  std::optional<double> Distance;  // automatic decisions only
  std::string Space;               // embedding space of an automatic decision
};

/// What one photo's assignment was before a change, for undoing it.
struct PriorAssignment {
  std::string ID;  // photo id
  Assignment Prior;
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
  common::UnixMillis At = 0;
};

void to_json(nlohmann::ordered_json& j, const Assignment& a);
void to_json(nlohmann::ordered_json& j, const Album& a);
void to_json(nlohmann::ordered_json& j, const Query& q);

/// Category assignments, albums and the search history.
class CollectionStore : protected StorePart {
public:
  /// Writes the photo's assignment. With ONLY_IF_AUTOMATIC a manual or missing photo is left
  /// alone silently; without it a missing photo fails with kEntryGone.
  void Assign(const Context& ctx, const std::string& photoID, const Assignment& a, bool onlyIfAutomatic);
  /// One transaction: writes A to every photo of IDS and returns what each had before, in the
  /// order of IDS. IDS must hold 1 to 20,000 distinct valid ids ("invalid photo selection"); an
  /// id that names no photo fails with kAlbumPhotoGone, and then nothing changes.
  std::vector<PriorAssignment> AssignMany(const Context& ctx, const std::vector<std::string>& ids, const Assignment& a);
  /// One transaction: writes every prior assignment back exactly; photos that have left the
  /// catalog meanwhile are passed over.
  void RestoreAssignments(const Context& ctx, const std::vector<PriorAssignment>& prior);
  /// Every album in case-insensitive name order with its member count.
  std::vector<Album> Albums(const Context& ctx);
  /// Adds the photos to the album of that name (case-insensitively), creating it when there
  /// is none; returns its id. Fails with "enter a valid album name" or, for an unknown photo,
  /// kAlbumPhotoGone, and then changes nothing.
  std::string AddToAlbum(const Context& ctx, const std::string& name, const std::vector<std::string>& photoIDs);
  /// Deletes the album and its memberships; kEntryGone when there is no such album.
  void DeleteAlbum(const Context& ctx, const std::string& id);
  /// Removes one photo from an album; succeeds also when it was not a member.
  void RemoveMember(const Context& ctx, const std::string& albumID, const std::string& photoID);
  /// The remembered searches, newest first (at most 20).
  std::vector<Query> History(const Context& ctx);
  /// Records TEXT as the newest search and keeps only the 20 newest.
  void Remember(const Context& ctx, const std::string& text);
  /// Deletes one remembered search, or all of them when ID is empty.
  void DeleteHistory(const Context& ctx, const std::string& id);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
