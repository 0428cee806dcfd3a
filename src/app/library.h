#pragma once
// The service object of the window process: owns the catalog, the job runner and the
// state the page's operations share.

#include <memory>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/operations.h"
#include "app/shell.h"
#include "common/environment.h"
#include "common/process.h"

namespace ondalux::catalog {
class Store;
class SettingStore;
class JobStore;
class PhotoStore;
class PageStore;
class EmbeddingStore;
class CategoryStore;
class CollectionStore;
class ExploreStore;
class DuplicateReviewStore;
class ReviewStore;
class VectorSpaceStore;
class DesktopSearchStore;
class ExportStore;
class RunStore;
class StatisticsStore;
class TransferStore;
class TagStore;
class TimelineStore;
struct Job;
}  // namespace ondalux::catalog
namespace ondalux::library {
class Runner;
}

namespace ondalux::app {

inline constexpr const char* kNoticesFile = "THIRD_PARTY_NOTICES.txt";
inline constexpr const char* kNoNotices = "software notices accompany packaged builds";
/// Largest notices file the program agrees to copy.
inline constexpr size_t kNoticesLimit = 32u << 20;

struct ModelSystem;
struct JobHooks;
class ModelSession;
class SearchSession;
class ExportSession;
class CategorizeSession;
class ReviewSession;

/// Each part of the mutable service state is a session with its own lock (its header gives the
/// rule); nothing calls into the runner while holding one, as Idle and Launch hold the runner's
/// lock while their functions take them.
class Library {
public:
  /// DIALOGS and EVENTS belong to the shell and outlive the service; DATADIR is the folder
  /// whose catalog start-up opens; ENVIRONMENT is what the program's entry read of its
  /// environment; PROCESSES starts the helper programs (xdg-open).
  Library(Dialogs& dialogs, Events& events, std::string dataDir, common::Environment environment,
          common::ProcessStarter& processes = common::systemProcesses());
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  /// Opens the catalog of the data directory (creating the folder) and starts the runner;
  /// throws on failure, leaving the catalog closed and the lock released.
  void ServiceStartup();
  /// Cancels and awaits the running job, then closes the catalog. Safe to call twice.
  void ServiceShutdown();

  /// The operations the page may call, registered once at construction.
  const OperationTable& operations() const { return ops_; }

  /// Hands over a launch address: the first argument naming a photo becomes the pending launch.
  void TakeLaunchArguments(const std::vector<std::string>& arguments);

  /// Routes files dropped on the page element ELEMENTID to that drop target. Ignores an
  /// empty list, an element that is no drop target, and drops before the service started.
  void Drop(const std::string& elementID, const std::vector<std::string>& paths);

  bool started() const { return runner != nullptr; }
  /// Started, and the catalog not closed since.
  bool open() const;
  /// The open catalog; throws "catalog is closed" before start-up.
  catalog::Store& store();
  /// The parts of the open catalog, so that a service includes only the parts it uses; each
  /// throws "catalog is closed" before start-up, as store() does.
  catalog::SettingStore& settings();
  catalog::JobStore& jobs();
  catalog::PhotoStore& photos();
  catalog::PageStore& pages();
  catalog::EmbeddingStore& embeddings();
  catalog::CategoryStore& categories();
  catalog::CollectionStore& collections();
  catalog::ExploreStore& explore();
  catalog::DuplicateReviewStore& duplicateReviews();
  catalog::ReviewStore& reviews();
  catalog::VectorSpaceStore& vectors();
  catalog::DesktopSearchStore& desktopSearch();
  catalog::ExportStore& exportStore();
  catalog::RunStore& runs();
  catalog::StatisticsStore& statistics();
  catalog::TransferStore& transfers();
  catalog::TagStore& tags();
  catalog::TimelineStore& timeline();
  /// The job runner; throws "catalog is closed" before start-up.
  library::Runner& jobRunner();

  /// Where model packs come from and what the model code uses of the machine.
  ModelSystem& models() { return *models_; }
  const ModelSystem& models() const { return *models_; }
  /// What the features add while the operations are registered.
  JobHooks& hooks() { return *hooks_; }
  /// The active model.
  ModelSession& model() { return *model_; }
  /// The current search and its reference image.
  SearchSession& search() { return *search_; }
  /// The export previewed for its copy.
  ExportSession& exports() { return *exports_; }
  /// The pending categorisation selection.
  CategorizeSession& categorize() { return *categorize_; }
  /// Triage's cache and the undo of the last manual assignment.
  ReviewSession& review() { return *review_; }

  /// Reads, in the background, what the pages of the newly active SPACE (vectors of DIMENSION
  /// floats) read from memory: its vector matrix, its index coverage and its triage rows, so
  /// that the first search after start-up or a switch finds them loaded. A warm-up still
  /// running is stopped first; shut-down stops and awaits it before the catalog closes.
  void WarmUp(const std::string& space, std::size_t dimension);
  /// Asks a running warm-up to stop without waiting for it.
  void StopWarmUp();

  /// The 20 newest jobs of every kind, newest first.
  std::vector<catalog::Job> Jobs(const common::Context& ctx);
  /// Cancels whatever job runs; nothing when idle.
  void Cancel();
  /// The pending launch photo id, cleared by the call; empty text when none.
  std::string LaunchPhoto();
  /// Copies the program's notices file to a place the user picks in a save dialog; a cancelled
  /// dialog does nothing. Throws kNoNotices when the program has no notices beside it, or the
  /// error of creating the new file (an existing file is never replaced).
  void SaveNotices(const common::Context& ctx);
  /// SaveNotices reading the notices file from FOLDER instead of the program's own folder.
  void SaveNoticesFrom(const common::Context& ctx, const std::string& folder);
  /// Writes a backup of the catalog to a new file picked in a save dialog and returns its path;
  /// a cancelled dialog does nothing and returns "". Throws the catalog's error (an existing
  /// file is an error and stays as it was).
  std::string Backup(const common::Context& ctx);

  Dialogs& dialogs;
  Events& events;
  common::ProcessStarter& processes;
  const std::string dir;
  const common::Environment environment;

  // Written once during start-up, read without a lock afterwards.
  std::shared_ptr<catalog::Store> db;
  std::unique_ptr<library::Runner> runner;

private:
  std::unique_ptr<ModelSystem> models_;
  std::unique_ptr<JobHooks> hooks_;
  std::unique_ptr<ModelSession> model_;
  std::unique_ptr<SearchSession> search_;
  std::unique_ptr<ExportSession> exports_;
  std::unique_ptr<CategorizeSession> categorize_;
  std::unique_ptr<ReviewSession> review_;
  /// The pending launch photo has its own small lock so that nothing a long job holds ever
  /// blocks the page's once-a-second poll or a second launch.
  std::mutex launchMu_;
  std::string launchID_;  // launchMu_
  /// Held only while a warm-up starts or stops; the warm-up itself never takes it (it takes the
  /// model's shared lock for one encoding, and the catalog).
  std::mutex warmMu_;
  std::jthread warm_;  // warmMu_
  OperationTable ops_;
};

/// "ondalux://asset/ID" -> ID; empty text for anything else.
std::string photoURI(const std::string& text);

/// The user's pictures folder (xdg-user-dir PICTURES, asked at each call, else HOME/Pictures);
/// empty text when neither gives a folder. Pickers start there.
std::string picturesFolder(common::ProcessStarter& processes, const std::string& home);

}  // namespace ondalux::app
