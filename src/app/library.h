#pragma once
// The service object of the window process: owns the catalog, the job runner and the
// state the page's operations share.

#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/operations.h"
#include "app/shell.h"
#include "catalog/store.h"
#include "library/import.h"
#include "library/runner.h"

namespace ondalux::app {

class Library {
public:
  /// DIALOGS and EVENTS belong to the shell and outlive the service.
  Library(Dialogs& dialogs, Events& events);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  /// Opens the catalog and starts the runner; throws on failure (the catalog is closed again).
  void ServiceStartup();
  /// Cancels and awaits the running job, then closes the catalog.
  void ServiceShutdown();

  /// The operations the page may call, registered once at construction.
  const OperationTable& operations() const { return ops_; }

  /// Hands over a launch address: the first argument naming a photo becomes the pending launch.
  void TakeLaunchArguments(const std::vector<std::string>& arguments);

  /// Routes files dropped on the page element ELEMENTID to that drop target. Ignores an
  /// empty list, an element that is no drop target, and drops before the service started.
  void Drop(const std::string& elementID, const std::vector<std::string>& paths);

  bool started() const { return runner != nullptr; }

  Dialogs& dialogs;
  Events& events;

  // Written once during start-up, read without the lock afterwards.
  std::string dir;
  std::shared_ptr<catalog::Store> db;
  std::unique_ptr<library::Runner> runner;

  /// Follow-up steps of every import job, in order; each feature that reacts to imported photos
  /// adds its step while the operations are registered.
  std::vector<library::ImportStep> importSteps;
  /// How Resume restarts an unfinished job, by kind ("import" is built in).
  std::map<std::string, std::function<catalog::Job(const common::Context&, const catalog::Job&)>> resumers;

  /// Guards the mutable service state below. Never call into the runner while holding it.
  std::shared_mutex mu;
  std::string referenceName;     // mu
  std::string referencePreview;  // mu: JPEG bytes served as /media/reference/ID

  /// The pending launch photo has its own small lock so a long job holding mu never blocks
  /// the page's once-a-second poll or a second launch.
  std::mutex launchMu;
  std::string launchID;  // launchMu

private:
  OperationTable ops_;
};

/// "ondalux://asset/ID" -> ID; empty text for anything else.
std::string photoURI(const std::string& text);

}  // namespace ondalux::app
