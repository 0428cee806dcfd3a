// Duplicate decisions and the group key they are stored under.

#include "catalog/duplicate_reviews.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "common/error.h"
#include "common/util.h"

namespace ondalux::catalog {
void to_json(nlohmann::ordered_json& j, const DuplicateDecision& d) {
  j = nlohmann::ordered_json{{"action", d.Action}};
  if (!d.Keeper.empty()) j["keeper"] = d.Keeper;
}

std::string DuplicateKey(std::vector<DuplicateMember> members) {
  // std::string compares as unsigned bytes, which is the order the key is defined over.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  // The NUL after each field marks where it ends. Without it, id "ab" with digest "c" and id "a"
  // with digest "bc" would both feed "abc" and share a key.
  std::string fed;
  for (const auto& m : members) {
    fed += m.ID;
    fed += '\0';
    fed += m.Digest;
    fed += '\0';
  }
  return common::sha256Hex(fed);
}

std::map<std::string, DuplicateDecision> DuplicateReviewStore::DuplicateReviews(const Context& ctx) {
  return conn_.withDB(ctx, [&](SQLite::Database& db) {
    // A dismissal is stored with a NULL keeper; coalesce turns it into the empty string that
    // to_json leaves out.
    SQLite::Statement st(db, "SELECT group_key, decision, coalesce(keeper, '') AS keeper FROM duplicate_reviews");
    std::map<std::string, DuplicateDecision> out;
    while (st.executeStep())
      out[st.getColumn("group_key").getString()] =
          DuplicateDecision{st.getColumn("decision").getString(), st.getColumn("keeper").getString()};
    return out;
  });
}

void DuplicateReviewStore::ReviewDuplicate(const Context& ctx, const std::string& key,
                                           const std::vector<std::string>& photoIDs, const std::string& action,
                                           const std::string& keeper) {
  bool keep = action == duplicate_action::Keep && std::find(photoIDs.begin(), photoIDs.end(), keeper) != photoIDs.end();
  bool dismiss = action == duplicate_action::Dismiss && keeper.empty();
  if (photoIDs.size() < 2 || !(keep || dismiss)) throw common::Error(kChooseKeeper);
  Condition ids = idsArgs(photoIDs);
  // The members are read again and the decision is written in one transaction, so it cannot be
  // stored against photos that changed in between.
  conn_.transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT id, digest FROM photos WHERE id IN (" + ids.SQL + ")");
    bindArgs(st, ids.Args);
    std::vector<DuplicateMember> found;
    while (st.executeStep()) found.push_back({st.getColumn("id").getString(), st.getColumn("digest").getString()});
    // IN returns one row per existing photo, so a deleted photo makes the count fall short: three
    // ids with two rows left are refused before a key is computed. A changed digest passes the
    // count but gives another key.
    if (found.size() != photoIDs.size() || DuplicateKey(std::move(found)) != key) throw common::Error(kPhotosChanged);
    SQLite::Statement put = statement(db,
                                      "INSERT INTO duplicate_reviews(group_key, decision, keeper) VALUES(?, ?, ?) "
                                      "ON CONFLICT(group_key) DO UPDATE SET decision = excluded.decision, "
                                      "keeper = excluded.keeper",
                                      key, action);
    // The helper above fills only the first two placeholders. Binding NULL for a dismissal also
    // clears the keeper that an earlier keep decision left in the row.
    if (keep) put.bind(3, keeper);
    else put.bind(3);  // NULL
    put.exec();
  });
}

void DuplicateReviewStore::UndoDuplicate(const Context& ctx, const std::string& key) {
  conn_.withDB(ctx, [&](SQLite::Database& db) {
    // The key is not compared with the current photos, so a decision can be removed even after its
    // group changed.
    statement(db, "DELETE FROM duplicate_reviews WHERE group_key = ?", key).exec();
  });
}

}  // namespace ondalux::catalog
