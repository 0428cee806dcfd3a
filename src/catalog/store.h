#pragma once
// The catalog: one SQLite file in the data directory, written by exactly one process.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/categories.h"
#include "catalog/collections.h"
#include "catalog/embeddings.h"
#include "catalog/filters.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "common/context.h"
#include "common/error.h"

namespace ondalux::catalog {

using common::Context;

inline constexpr int kSchemaVersion = 4;
inline constexpr const char* kCatalogFile = "library.sqlite3";
inline constexpr const char* kLockFile = "library.lock";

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
  // A lookup that finds nothing throws common::NoRows.

  /// Stores ROOT; a known path keeps its existing row and id, which is returned.
  Root AddRoot(const Context& ctx, const Root& root);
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
  catalog::Photo GetPhoto(const Context& ctx, const std::string& id);
  /// The photo at exactly that path (byte comparison).
  catalog::Photo ByPath(const Context& ctx, const std::string& path);
  /// Writes the photo (savePhoto) and its link to the source as seen by SCAN, in one transaction.
  void SavePhoto(const Context& ctx, const catalog::Photo& photo, const std::string& rootID,
                 const std::string& relative, const std::string& scanID, std::string_view thumb);
  /// Marks the photo as found through the source by SCAN without touching the photo.
  void Touch(const Context& ctx, const std::string& rootID, const std::string& photoID,
             const std::string& relative, const std::string& scanID);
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
  /// The first LIMIT photos whose name contains TEXT; empty text throws NoRows.
  std::vector<catalog::Photo> FindByName(const Context& ctx, const std::string& text, int limit);
  /// Attaches the file at PATH to the photo: it becomes a single-file source, and the photo
  /// takes FACTS' size, modification time, digest and metadata, the thumbnail, and is ready.
  void AttachReplacement(const Context& ctx, const std::string& photoID, const std::string& path,
                         const catalog::Photo& facts, std::string_view thumb);
  /// The export destinations recorded in the catalog (files and folders never imported).
  std::vector<std::string> OutputLocations(const Context& ctx);

  /// One page of the photos matching FILTER, with the total count.
  catalog::Page GetPage(const Context& ctx, const Filter& filter);
  /// Every photo matching FILTER, by id; sort, offset and limit are ignored.
  std::vector<catalog::Photo> Selection(const Context& ctx, const Filter& filter);
  /// The photos with these ids (missing ones are left out); see idsArgs for the checks.
  std::vector<catalog::Photo> PhotosByID(const Context& ctx, const std::vector<std::string>& ids);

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
  /// Every category in display order with its photo count and examples (no data); one query.
  std::vector<Category> Categories(const Context& ctx);
  /// Trims and validates C, then updates the row of C.ID or, with an empty id, inserts a new
  /// category after the last; returns its id. Fails with kInvalidCategory, kEntryGone or the
  /// database's unique-constraint error.
  std::string SaveCategory(const Context& ctx, Category c);
  /// Deletes the category and its examples and clears its photos' assignments; kEntryGone
  /// when there is no such category.
  void DeleteCategory(const Context& ctx, const std::string& id);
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
  /// Fails with kEntryGone at the limit, or the foreign-key error for an unknown category.
  std::string AddExample(const Context& ctx, const std::string& categoryID, const std::string& name,
                         std::string_view data);
  /// The category's examples with their data, oldest first.
  std::vector<Example> Examples(const Context& ctx, const std::string& categoryID);
  /// Deletes one example; kEntryGone when there is none with that id.
  void RemoveExample(const Context& ctx, const std::string& id);

  // Assignments, albums and search history (collections.cpp).
  /// Writes the photo's assignment (see assign).
  void Assign(const Context& ctx, const std::string& photoID, const Assignment& a, bool onlyIfAutomatic);
  /// Every album in case-insensitive name order with its member count.
  std::vector<Album> Albums(const Context& ctx);
  /// Adds the photos to the album of that name (case-insensitively), creating it when there
  /// is none; returns its id. Fails with "enter a valid album name" or the foreign-key error
  /// of an unknown photo, and then changes nothing.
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
