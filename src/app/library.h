#pragma once
// The service object of the window process: owns the catalog, the job runner and the
// state the page's operations share.

#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/operations.h"
#include "app/shell.h"
#include "catalog/store.h"
#include "common/context.h"
#include "common/environment.h"
#include "common/process.h"
#include "library/export.h"
#include "library/categorize.h"
#include "library/import.h"
#include "library/review.h"
#include "library/runner.h"
#include "vision/download.h"
#include "vision/encoder.h"
#include "vision/pack.h"
#include "vision/signing.h"

namespace ondalux::media {
struct Image;
}
namespace ondalux::library {
struct SearchState;
}

namespace ondalux::app {

inline constexpr const char* kNoticesFile = "THIRD_PARTY_NOTICES.txt";
inline constexpr const char* kNoNotices = "software notices accompany packaged builds";
/// Largest notices file the program agrees to copy.
inline constexpr size_t kNoticesLimit = 32u << 20;

/// Where model packs come from and what the model code uses of the machine; the defaults are
/// the build's and the system's, and tests substitute parts before start-up.
struct ModelSystem {
  std::vector<uint8_t> Key = vision::PackKey();  // the built-in pack key; empty: none (Settings may add keys)
  std::string Runtime;                           // ONNX Runtime library; empty: the one beside the program
  std::string Host = vision::DownloadHost();     // the model download server; empty: no downloads
  std::map<std::string, vision::DownloadSpec> Releases = vision::Releases();  // model id -> entry
  vision::HttpsClient* Https = &vision::systemHttps();                        // trusts the system's certificates
  const vision::FreeSpace* Space = &vision::systemFreeSpace();
  const common::Clock* Clock = &common::systemClock();
  /// The OCR program's absolute path, empty for none; unset: the one found on the search path.
  std::function<std::string()> OCR;
  std::string Demo;  // the demo pack archive of development builds; empty: the one beside the program
};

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
  /// The open catalog; throws "catalog is closed" before start-up.
  catalog::Store& store();
  /// The job runner; throws "catalog is closed" before start-up.
  library::Runner& jobRunner();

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

  // Written once during start-up, read without the lock afterwards.
  std::shared_ptr<catalog::Store> db;
  std::unique_ptr<library::Runner> runner;

  ModelSystem models;

  /// Follow-up steps of every import job, in order; each feature that reacts to imported photos
  /// adds its step while the operations are registered.
  std::vector<library::ImportStep> importSteps;
  /// How Resume restarts an unfinished job, by kind ("import" is built in).
  std::map<std::string, std::function<catalog::Job(const common::Context&, const catalog::Job&)>> resumers;
  /// The category rules categorisation runs compare photos with.
  library::RuleSource runRules;
  /// The page's pending categorisation selection (its own lock).
  library::CategorizeDraft categorizeDraft;

  /// Guards the mutable service state below. Never call into the runner while holding it.
  std::shared_mutex mu;
  std::shared_ptr<vision::Encoder> encoder;  // mu: the active model's, empty when none
  vision::Pack active;                       // mu: the active pack, empty when none
  std::string modelError;                    // mu: why the remembered pack failed to load at start-up
  /// Run under the exclusive lock when the active model changes or goes, to drop what was made
  /// with the old one.
  std::vector<std::function<void()>> modelChanged;  // mu
  std::string referenceName;                        // mu
  std::string referencePreview;                     // mu: JPEG bytes served as /media/reference/ID
  /// The last manual assignment, which Undo writes back; it lives in memory only.
  struct UndoAssignment {
    std::string ID;  // photo id
    catalog::Assignment Prior;
  };
  std::optional<UndoAssignment> undoAssignment;  // mu

  /// Category rules and per-photo suggestions; categorization runs take their rules here too.
  library::ReviewCache review;

  /// The decoded reference image (empty when none) and the current search (empty when none).
  std::shared_ptr<const media::Image> reference;       // mu
  std::shared_ptr<const library::SearchState> search;  // mu
  /// The previewed export waiting for CopyExport; each preview replaces it and a started copy
  /// takes it.
  std::shared_ptr<const library::PreparedExport> preparedExport;  // mu
  /// Held by CopyExport from reading the prepared export until its job started (or failed to),
  /// so that one preview starts one copy. Never taken while holding mu.
  std::mutex copyMu;

  /// The pending launch photo has its own small lock so a long job holding mu never blocks
  /// the page's once-a-second poll or a second launch.
  std::mutex launchMu;
  std::string launchID;  // launchMu

private:
  OperationTable ops_;
};

/// "ondalux://asset/ID" -> ID; empty text for anything else.
std::string photoURI(const std::string& text);

/// The user's pictures folder (xdg-user-dir PICTURES, asked at each call, else HOME/Pictures);
/// empty text when neither gives a folder. Pickers start there.
std::string picturesFolder(common::ProcessStarter& processes, const std::string& home);

}  // namespace ondalux::app
