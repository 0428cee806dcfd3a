#pragma once
// The catalog: one SQLite file in the data directory, written by exactly one process.

#include <memory>
#include <string>

#include "catalog/categories.h"
#include "catalog/collections.h"
#include "catalog/duplicate_reviews.h"
#include "catalog/desktop_search.h"
#include "catalog/embeddings.h"
#include "catalog/explore.h"
#include "catalog/exports.h"
#include "catalog/filters.h"
#include "catalog/jobs.h"
#include "catalog/part.h"
#include "catalog/photos.h"
#include "catalog/review.h"
#include "catalog/runs.h"
#include "catalog/settings.h"
#include "catalog/vector_space.h"
#include "catalog/statistics.h"
#include "catalog/transfer.h"
#include "catalog/tags.h"
#include "catalog/timeline.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/file_descriptor.h"

namespace ondalux::catalog {

inline constexpr const char* kCatalogFile = "library.sqlite3";
inline constexpr const char* kLockFile = "library.lock";

/// "no Ondalux catalog in DIR" unless DIR holds the catalog file.
void requireCatalog(const std::string& dir);

/// An open catalog. All statements of the process run one after another on its single
/// connection; a transaction holds the connection for its whole length. Each concept's
/// operations are declared with its records (photos.h, categories.h ...) and all of them are
/// called on the Store.
///
/// The handle is shared: it stays valid until its last user lets go, and every call after
/// Close fails with "catalog is closed" instead of touching a closed connection.
class Store : public SettingStore,
              public JobStore,
              public PhotoStore,
              public PageStore,
              public EmbeddingStore,
              public CategoryStore,
              public CollectionStore,
              public ExploreStore,
              public DuplicateReviewStore,
              public ReviewStore,
              public VectorSpaceStore,
              public DesktopSearchStore,
              public ExportStore,
              public RunStore,
              public StatisticsStore,
              public TransferStore,
              public TagStore,
              public TimelineStore {
public:
  ~Store();

  /// The writer's open: takes the lock file, creates and upgrades the catalog. Every time the
  /// catalog records is read from CLOCK, which must outlive the Store.
  static std::shared_ptr<Store> Open(const Context& ctx, const std::string& dir,
                                     const common::Clock& clock = common::systemClock());
  /// Opens library.sqlite3 of DIR without the lock (readers beside the application).
  static std::shared_ptr<Store> connect(const std::string& dir, bool readOnly);
  /// Opens the catalog file at PATH without the lock.
  static std::shared_ptr<Store> connectFile(const std::string& path, bool readOnly);

  /// Closes the connection and releases the writer lock; both failures are joined.
  void Close();
  bool closed() const;

  /// Writes a consistent, compacted copy of the catalog to a new file at TARGET.
  void Backup(const Context& ctx, const std::string& target);

  const std::string& path() const { return path_; }

  /// F(db) with the connection held, and the same inside one transaction: the raw database for
  /// the catalog's tests and benchmarks. Defined in catalog/store_db.h.
  template <class F>
  auto withDB(F&& f);
  template <class F>
  auto transaction(const Context& ctx, F&& f);

private:
  Store(std::unique_ptr<Connection> connection, std::string path);
  void migrate(const Context& ctx, const std::string& dir);

  std::unique_ptr<Connection> connection_;
  std::string path_;
  common::FileDescriptor lockFD_;
};

/// Takes the writer lock of DIR's catalog without waiting; released when the descriptor closes.
common::FileDescriptor takeWriterLock(const std::string& dir);

}  // namespace ondalux::catalog
