#pragma once
// The photos whose rows changed on the catalog's connection, for a part that keeps something of
// them in memory: temporary triggers name each photo a write touches (whoever makes it, cascades
// and rolled-back writes included), and the part reads those photos again before it answers. A
// write by another connection to the same file is seen by the file's data version, and then
// everything is read again.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace SQLite {
class Database;
}

namespace ondalux::catalog {

class PhotoChanges {
public:
  /// What changed since the last take: the photo ids, or All when so many changed that reading
  /// everything again is cheaper.
  struct Taken {
    std::unordered_set<std::string> IDs;
    bool All = false;
  };

  /// Registers FUNCTION (one text argument: a photo id) on DB, creates TRIGGERS (temporary
  /// triggers calling it) and starts noting, forgetting what was noted before. Past LIMIT ids
  /// only All is kept. Call with the connection held, before reading what the part keeps.
  void start(SQLite::Database& db, const char* function, const char* triggers, std::size_t limit);
  /// Stops noting (what the part kept can no longer be trusted); start begins again.
  void stop();
  /// Whether the part is kept up to date.
  bool tracking();
  /// Hands over what changed and forgets it; everything when another connection wrote to the
  /// catalog file since the last look at DB (its triggers never see those writes).
  Taken take(SQLite::Database& db);
  /// Changes the limit, as the part grows or shrinks.
  void limit(std::size_t limit);
  /// Whether DB is inside a transaction: what is read then may still be rolled back, so it is
  /// not kept.
  static bool inTransaction(SQLite::Database& db);
  /// Notes the photo ID (what the triggers call).
  void note(std::string id);

private:
  std::mutex mu_;
  bool tracking_ = false;    // mu_
  std::size_t limit_ = 0;    // mu_
  Taken taken_;              // mu_
  int64_t dataVersion_ = 0;  // mu_
};

}  // namespace ondalux::catalog
