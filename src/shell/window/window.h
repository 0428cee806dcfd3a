#pragma once
// The desktop window: GTK 3 with a WebKitGTK view showing the embedded interface.

#include <functional>
#include <string>
#include <vector>

#include "app/library.h"
#include "app/web_root.h"
#include "common/environment.h"

namespace ondalux::shell::window {

/// The service's start-up; the default opens the catalog (app::Library::ServiceStartup).
using Startup = std::function<void(app::Library&)>;

/// Runs the application in a window until its last window closes, with the catalog of DATADIR.
/// ARGS are the command-line arguments after the program name. If another instance runs for
/// the same data directory, hands ARGS to it and returns 0. Returns the process exit status;
/// failures are printed the program's way (message on standard error, status 1).
/// ENV is the environment the program started with.
int Run(const app::WebRoot& root, const std::string& dataDir, const common::Environment& env,
        const std::vector<std::string>& args, const Startup& startup = {});

}  // namespace ondalux::shell::window
