/*
 * Ties together the lifetimes of the catalog, the job runner and the warm-up thread, and gives the
 * page's operations access to them. Construction only builds the sessions and registers
 * operations; ServiceStartup then opens the catalog and puts the runner on top of it, and
 * ServiceShutdown takes them down in reverse. Before start-up the accessors throw, while after
 * shutdown they still return the closed store, because db is closed but not reset. The warm-up
 * thread and the pending launch photo each have their own lock, apart from the sessions.
 */
#include "app/library.h"

#include "app/categorize_session.h"
#include "app/export_session.h"
#include "app/job_hooks.h"
#include "app/model_session.h"
#include "app/model_system.h"
#include "app/review_session.h"
#include "app/search_session.h"
#include "app/services.h"
#include "app/shell.h"
#include "catalog/store.h"
#include "common/data_dir.h"
#include "common/files.h"
#include "common/util.h"
#include "library/runner.h"
#include "vision/encoder.h"

namespace ondalux::app {

Library::Library(Dialogs& d, Events& e, std::string dataDir, common::Environment environment, common::ProcessStarter& p)
    : dialogs(d),
      events(e),
      processes(p),
      dir(std::move(dataDir)),
      environment(std::move(environment)),
      models_(std::make_unique<ModelSystem>()),
      hooks_(std::make_unique<JobHooks>()),
      model_(std::make_unique<ModelSession>()),
      search_(std::make_unique<SearchSession>()),
      exports_(std::make_unique<ExportSession>()),
      categorize_(std::make_unique<CategorizeSession>()),
      review_(std::make_unique<ReviewSession>()) {
  // Runs in the body, when every session and the hooks exist. db and runner are still null here,
  // so an operation has to fetch them through the accessors when it is called.
  registerOperations(*this, ops_);
}

Library::~Library() {
  try {
    // Also correct for a library that never started or was already shut down, as each step checks
    // for that. An exception leaving a destructor would end the process, hence the catch.
    ServiceShutdown();
  } catch (...) {
  }
}

void Library::ServiceStartup() {
  const common::Clock& clock = *models_->Clock;
  db = catalog::Store::Open(common::Context(), dir, clock);
  // Without a runner the catalog must not stay open. A failing Close is swallowed so that the
  // caller gets the runner's error, and started() stays false.
  try {
    runner = std::make_unique<library::Runner>(db, clock);
  } catch (...) {
    try {
      db->Close();
    } catch (...) {
    }
    throw;
  }
  startModelCheck(*this);
}

void Library::ServiceShutdown() {
  // A warm-up stops first; a job that activates a model while the runner closes may start
  // another, which is stopped and awaited before the catalog closes.
  StopWarmUp();
  // Jobs work on the catalog, so the runner has to finish before the catalog closes.
  if (runner) runner->Close();
  {
    std::lock_guard lock(warmMu_);
    // Assigning an empty jthread requests a stop and joins the old thread.
    warm_ = std::jthread();
  }
  // The catalog closes under the model's lock, so nothing that holds the model finds it closed.
  model_->close([this] {
    if (db && !db->closed()) db->Close();
  });
}

bool Library::open() const { return db && !db->closed(); }

catalog::Store& Library::store() {
  // Tests only for null: after shutdown this returns the closed store, so code that cares asks
  // open().
  if (!db) throw common::Error("catalog is closed");
  return *db;
}

// Each accessor returns the same store object seen through one of its base classes.
catalog::SettingStore& Library::settings() { return store(); }
catalog::JobStore& Library::jobs() { return store(); }
catalog::PhotoStore& Library::photos() { return store(); }
catalog::PageStore& Library::pages() { return store(); }
catalog::EmbeddingStore& Library::embeddings() { return store(); }
catalog::CategoryStore& Library::categories() { return store(); }
catalog::CollectionStore& Library::collections() { return store(); }
catalog::ExploreStore& Library::explore() { return store(); }
catalog::DuplicateReviewStore& Library::duplicateReviews() { return store(); }
catalog::ReviewStore& Library::reviews() { return store(); }
catalog::VectorSpaceStore& Library::vectors() { return store(); }
catalog::DesktopSearchStore& Library::desktopSearch() { return store(); }
catalog::ExportStore& Library::exportStore() { return store(); }
catalog::RunStore& Library::runs() { return store(); }
catalog::StatisticsStore& Library::statistics() { return store(); }
catalog::TransferStore& Library::transfers() { return store(); }
catalog::TagStore& Library::tags() { return store(); }
catalog::TimelineStore& Library::timeline() { return store(); }

library::Runner& Library::jobRunner() {
  if (!runner) throw common::Error("catalog is closed");
  return *runner;
}

void Library::TakeLaunchArguments(const std::vector<std::string>& arguments) {
  // The first argument photoURI accepts wins and replaces an id nobody has collected yet; without
  // one, the pending id stays.
  for (const auto& a : arguments) {
    std::string id = photoURI(a);
    if (id.empty()) continue;
    std::lock_guard lock(launchMu_);
    launchID_ = id;
    return;
  }
}

void Library::WarmUp(const std::string& space, std::size_t dimension) {
  std::lock_guard lock(warmMu_);
  // Joins the previous warm-up before a new one starts, so two never overlap; the caller waits
  // here until the old one ends.
  warm_ = std::jthread();
  if (!open()) return;
  // Space and dimension are captured by value because the thread outlives this call.
  warm_ = std::jthread([this, space, dimension](std::stop_token stop) {
    const common::Context ctx(std::move(stop));
    try {
      // The search's matrix first: it is what the first search would wait longest for.
      db->WithVectors(ctx, space, dimension, [](const catalog::VectorView&) {});
      // The encoder's first run sets up what later runs reuse: made here, not by the first search.
      model_->use([&](const ModelSession::Model& m) {
        // The model may have been switched since this warm-up began; an encoder of another space
        // is left alone.
        if (m.Encoder && m.Encoder->Space() == space) m.Encoder->Text(ctx, "a photo");
      });
      db->Coverage(ctx, space);
      db->WithTriageRows(ctx, space, "", [](const catalog::TriageView&) {});
    } catch (const std::exception&) {
      // Whatever was not loaded is read by the first call that needs it.
    }
  });
}

void Library::StopWarmUp() {
  std::lock_guard lock(warmMu_);
  warm_.request_stop();
}

std::vector<catalog::Job> Library::Jobs(const common::Context& ctx) { return store().Jobs(ctx, 20, ""); }

void Library::Cancel() { jobRunner().Cancel(); }

std::string Library::LaunchPhoto() {
  std::lock_guard lock(launchMu_);
  // Reads and clears under one lock, so a launch reaches only one caller.
  return std::exchange(launchID_, std::string());
}

void Library::SaveNotices(const common::Context& ctx) {
  std::string folder;
  try {
    folder = common::parentDir(common::executablePath());
  } catch (const common::Error&) {
    throw common::Error(kNoNotices);
  }
  SaveNoticesFrom(ctx, folder);
}

void Library::SaveNoticesFrom(const common::Context& ctx, const std::string& folder) {
  std::string path = folder + "/" + kNoticesFile;
  std::string text;
  // Read before the dialog opens, so nobody picks a destination for notices that are missing.
  try {
    text = common::readFileLimited(path, kNoticesLimit);
  } catch (const common::Error&) {
    throw common::Error(kNoNotices);
  }
  DialogRequest request;
  request.Kind = DialogKind::Save;
  request.Title = "Save software notices";
  request.DefaultName = "Ondalux-THIRD_PARTY_NOTICES.txt";
  request.CanCreateFolders = true;
  auto paths = ask(*this, request);
  if (paths.empty() || paths.front().empty()) return;
  // The dialog may stay open for long; a request cancelled meanwhile writes nothing.
  ctx.check();
  common::writeNewFile(paths.front(), text);
}

std::string Library::Backup(const common::Context& ctx) {
  DialogRequest request;
  request.Kind = DialogKind::Save;
  request.Title = "Back up your catalog";
  request.DefaultName = "ondalux-library.sqlite3";
  request.CanCreateFolders = true;
  auto paths = ask(*this, request);
  if (paths.empty() || paths.front().empty()) return "";
  store().Backup(ctx, paths.front());
  return paths.front();
}

void Library::Drop(const std::string& elementID, const std::vector<std::string>& paths) {
  if (paths.empty() || !started()) return;
  // The drop target "ondalux-categorize-drop" is served by the categorisation code; every
  // other element ignores drops.
  if (elementID == "ondalux-quick-add") {
    try {
      importPaths(*this, paths);
    } catch (const std::exception& e) {
      events.Emit("import-error", e.what());
    }
  } else if (elementID == "ondalux-categorize-drop") {
    dropForCategorize(*this, paths);
  }
}

}  // namespace ondalux::app
