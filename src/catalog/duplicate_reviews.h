#pragma once
// Keep or dismiss decisions on groups of near-duplicate photos, bound to the exact members and
// their file contents through the group key.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/part.h"

namespace ondalux::catalog {

namespace duplicate_action {
inline constexpr const char* Keep = "keep";
inline constexpr const char* Dismiss = "dismiss";
}  // namespace duplicate_action

inline constexpr const char* kChooseKeeper = "choose a keeper from the group or dismiss the group";
inline constexpr const char* kPhotosChanged = "the photos changed; scan for duplicates again";

/// A stored decision. JSON: {"action", "keeper"}, the keeper left out when empty.
struct DuplicateDecision {
  std::string Action;  // "keep" or "dismiss"
  std::string Keeper;  // the kept photo's id; empty for "dismiss"
};

void to_json(nlohmann::ordered_json& j, const DuplicateDecision& d);

/// A group member as its key sees it.
struct DuplicateMember {
  std::string ID;
  std::string Digest;  // SHA-256 of the file bytes
};

/// The group key: SHA-256 over each member, sorted by id bytes, as id, NUL, digest, NUL; 64
/// lowercase hexadecimal digits. The order the members come in does not matter.
std::string DuplicateKey(std::vector<DuplicateMember> members);

class DuplicateReviewStore : protected StorePart {
public:
  /// Every stored decision by group key.
  std::map<std::string, DuplicateDecision> DuplicateReviews(const Context& ctx);
  /// Stores ACTION (with KEEPER for "keep") under KEY, replacing what KEY held. Throws
  /// kChooseKeeper for fewer than two photos, a keeper outside them, a dismissal with a keeper
  /// or another action; "invalid photo selection" for bad ids; kPhotosChanged unless the photos
  /// still exist and still give KEY. Nothing changes on failure.
  void ReviewDuplicate(const Context& ctx, const std::string& key, const std::vector<std::string>& photoIDs,
                       const std::string& action, const std::string& keeper);
  /// Deletes the decision stored under KEY; none is no error.
  void UndoDuplicate(const Context& ctx, const std::string& key);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
