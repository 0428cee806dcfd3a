#pragma once
// The catalog: one SQLite file in the data directory, written by exactly one process.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/embeddings.h"
#include "catalog/jobs.h"
#include "common/context.h"
#include "common/error.h"

namespace ondalux::catalog {

using common::Context;

inline constexpr int kSchemaVersion = 4;
inline constexpr const char* kCatalogFile = "library.sqlite3";
inline constexpr const char* kLockFile = "library.lock";

/// The data directory: $ONDALUX_DATA_DIR, else "Ondalux Desktop" in the configuration folder.
std::string DataDir();

/// An open catalog. All statements of the process run one after another on its single
/// connection; a transaction holds the connection for its whole length.
///
/// The handle is shared: it stays valid until its last user lets go, and every call after
/// Close fails with "catalog is closed" instead of touching a closed connection.
class Store {
public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The writer's open: takes the lock file, creates and upgrades the catalog.
  static std::shared_ptr<Store> Open(const Context& ctx, const std::string& dir);
  /// Opens library.sqlite3 of DIR without the lock (readers beside the application).
  static std::shared_ptr<Store> connect(const std::string& dir, bool readOnly);
  /// Opens the catalog file at PATH without the lock.
  static std::shared_ptr<Store> connectFile(const std::string& path, bool readOnly);

  /// Closes the connection and releases the writer lock; both failures are joined.
  void Close();
  bool closed() const;

  /// Writes a consistent, compacted copy of the catalog to a new file at TARGET.
  void Backup(const Context& ctx, const std::string& target);

  /// Settings: a missing key reads as empty text.
  std::string Get(const Context& ctx, const std::string& key);
  void Set(const Context& ctx, const std::string& key, const std::string& value);

  // Jobs (jobs.cpp).
  void InterruptJobs(const Context& ctx);
  void StartJob(const Context& ctx, const Job& job);
  void UpdateJob(const Context& ctx, const Job& job);
  Job GetJob(const Context& ctx, const std::string& id);
  std::vector<Job> Jobs(const Context& ctx, int limit, const std::string& kind);

  // Sources and photo records (photos.cpp), filters and pages (filters.cpp).

  // Embeddings (embeddings.cpp).
  /// Returns the blob of PHOTOID in SPACE; throws NoRows when it has none there.
  std::string Embedding(const Context& ctx, const std::string& photoID, const std::string& space);
  /// Stores BLOB as the one embedding of PHOTOID, replacing its vector in any space.
  void PutEmbedding(const Context& ctx, const std::string& photoID, const std::string& space,
                    const std::string& blob);
  /// Returns the embeddings in SPACE of the photos FILTER selects (its order, offset and limit
  /// are ignored), in ascending photo id order.
  std::vector<catalog::Embedding> Embeddings(const Context& ctx, const std::string& space,
                                             const Filter& filter);
  /// Returns up to LIMIT embeddings (ID and Data only) of SPACE with ids after AFTERID, ascending.
  std::vector<catalog::Embedding> EmbeddingBatch(const Context& ctx, const std::string& space,
                                                 const std::string& afterID, int limit);
  /// Withdraws automatic assignments made in another space and makes PACKID the active pack,
  /// in one transaction; on failure the catalog stays as it was.
  void SwitchSpace(const Context& ctx, const std::string& packID, const std::string& space);
  /// Returns (ready photos present in a source, how many of them have an embedding in SPACE).
  std::pair<int64_t, int64_t> IndexCoverage(const Context& ctx, const std::string& space);
  /// Records PROBLEM as the photo's last analysis failure in SPACE; an empty PROBLEM clears
  /// the record only when it was made in that same SPACE.
  void SetAnalysisFailure(const Context& ctx, const std::string& photoID, const std::string& space,
                          const std::string& problem);

  // Categories and examples (categories.cpp).

  // Assignments, albums and search history (collections.cpp).

  /// Runs F(db) with the connection held. F must not keep the reference.
  template <class F>
  auto withDB(F&& f) -> decltype(f(std::declval<SQLite::Database&>())) {
    std::lock_guard lock(mu_);
    return f(database());
  }

  /// Runs F(db) inside one transaction (BEGIN IMMEDIATE); any exception rolls it back.
  template <class F>
  auto transaction(const Context& ctx, F&& f) -> decltype(f(std::declval<SQLite::Database&>())) {
    std::lock_guard lock(mu_);
    ctx.check();
    SQLite::Database& db = database();
    db.exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(f(db))>) {
        f(db);
        db.exec("COMMIT");
      } else {
        auto result = f(db);
        db.exec("COMMIT");
        return result;
      }
    } catch (...) {
      db.tryExec("ROLLBACK");
      throw;
    }
  }

  const std::string& path() const { return path_; }

private:
  Store(std::unique_ptr<SQLite::Database> db, std::string path);
  SQLite::Database& database();
  void migrate(const Context& ctx, const std::string& dir);

  mutable std::recursive_mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  std::string path_;
  int lockFD_ = -1;
};

/// Translates the exceptions of the SQLite binding into common::Error; NoRows and
/// Cancelled pass through. Use around every catalog call that reaches the user.
[[noreturn]] void rethrowDB();

/// The statements that create schema version V (1 to kSchemaVersion), in order.
const char* schemaStatements(int version);

}  // namespace ondalux::catalog
