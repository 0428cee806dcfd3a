// Process entry: chooses the run mode and the data directory, and reports fatal start-up
// errors.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/web_root.h"
#include "common/build_settings.h"
#include "common/data_dir.h"
#include "common/error.h"
#include "common/util.h"
#include "desktop/service.h"
#include "program/run_mode.h"
#include "shell/browser/server.h"
#include "shell/window/window.h"

namespace {

int fatal(const std::string& message) {
  ondalux::common::printError(message);
  return 1;
}

int run(const std::vector<std::string>& args) {
  using namespace ondalux;
  program::RunMode mode;
  const app::WebRoot* root = nullptr;
  std::string dataDir;
  // The environment is read here once; everything deeper is handed what it needs of it.
  const common::Environment env = common::Environment::current();
  try {
    mode = program::chooseRunMode(args);
    // Answered before anything of the user's is touched: no data directory, catalog or window.
    if (mode.Mode == program::Mode::Help) {
      std::cout << program::kUsage << std::flush;
      return std::cout ? 0 : 1;
    }
    if (mode.Mode == program::Mode::Version) {
      std::cout << "Ondalux " << common::build::kVersion << " (" << common::build::kReleaseDate << ")\n" << std::flush;
      return std::cout ? 0 : 1;
    }
    if (mode.Mode == program::Mode::DesktopSearch) {
      // No window and no web root: only the read-only catalog and the bus.
      desktop::Run(common::DataDir(env));
      return 0;
    }
    root = &app::WebRoot::embedded();
    if (!root->file("/index.html")) return fatal("the embedded user interface is missing");
    // $ONDALUX_DATA_DIR, else "Ondalux Desktop" in the configuration folder.
    dataDir = common::DataDir(env);
  } catch (const std::exception& e) {
    return fatal(e.what());
  }

  switch (mode.Mode) {
    case program::Mode::Browser:
      return shell::browser::Serve(*root, dataDir, env, mode.Arguments, mode.Port);
    case program::Mode::Window:
      return shell::window::Run(*root, dataDir, env, mode.Arguments);
    case program::Mode::Help:
    case program::Mode::Version:
    case program::Mode::DesktopSearch:
      break;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // ONNX Runtime keeps usage records and may report them unless told not to before it loads;
  // set while the process still has one thread.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
}
