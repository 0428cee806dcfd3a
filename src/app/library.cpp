#include "app/library.h"

#include <cstdlib>
#include <fstream>

#include "app/services.h"
#include "common/util.h"

namespace ondalux::app {

Library::Library(Dialogs& d, Events& e) : dialogs(d), events(e) { registerOperations(*this, ops_); }

Library::~Library() {
  try {
    ServiceShutdown();
  } catch (...) {
  }
}

void Library::ServiceStartup() {
  dir = catalog::DataDir();
  db = catalog::Store::Open(common::Context(), dir);
  try {
    runner = std::make_unique<library::Runner>(db);
  } catch (...) {
    db->Close();
    throw;
  }
}

void Library::ServiceShutdown() {
  if (runner) runner->Close();
  std::unique_lock lock(mu);
  if (db && !db->closed()) db->Close();
}

void Library::TakeLaunchArguments(const std::vector<std::string>& arguments) {
  for (const auto& a : arguments) {
    std::string id = photoURI(a);
    if (id.empty()) continue;
    std::lock_guard lock(launchMu);
    launchID = id;
    return;
  }
}

void Library::Drop(const std::string& elementID, const std::vector<std::string>& paths) {
  if (paths.empty() || !started()) return;
  // Test-only trace of what reached the routing, so tests of the window can observe drops.
  if (const char* log = std::getenv("ONDALUX_TEST_DROP_LOG"); log && *log) {
    std::ofstream out(log, std::ios::app);
    out << nlohmann::json{{"id", elementID}, {"paths", paths}}.dump() << '\n';
  }
  // The drop target "ondalux-categorize-drop" is served by the categorisation code; every
  // other element ignores drops.
  if (elementID == "ondalux-quick-add") {
    try {
      importPaths(*this, paths);
    } catch (const std::exception& e) {
      events.Emit("import-error", e.what());
    }
  }
}

}  // namespace ondalux::app
