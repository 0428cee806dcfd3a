#pragma once
// The desktop window: GTK 3 with a WebKitGTK view showing the embedded interface.

#include <string>
#include <vector>

#include "app/web_root.h"

namespace ondalux::shell::window {

/// Runs the application in a window until its last window closes. ARGS are the command-line
/// arguments after the program name. If another instance runs for the same data directory,
/// hands ARGS to it and returns 0. Returns the process exit status; start-up failures are
/// printed by the caller's convention (message on standard error, status 1).
int Run(const app::WebRoot& root, const std::vector<std::string>& args);

}  // namespace ondalux::shell::window
