#pragma once
// Browser mode: the same interface and operations over a loopback-only HTTP server.

#include <functional>
#include <string>
#include <vector>

#include "app/web_root.h"
#include "common/environment.h"

namespace ondalux::app {
class Library;
}

namespace ondalux::shell::browser {

/// Serves the catalog of DATADIR on 127.0.0.1:PORT (0 = any free port) until SIGINT or
/// SIGTERM, then shuts the service down cleanly. ENV is the environment the program started
/// with. Prints the start address once on standard output. Returns the process exit status.
int Serve(const app::WebRoot& root, const std::string& dataDir, const common::Environment& env,
          const std::vector<std::string>& args, int port);

/// As above, with CONFIGURE given the service before it starts (test programs substitute parts
/// of what the service uses of the machine).
int Serve(const app::WebRoot& root, const std::string& dataDir, const common::Environment& env,
          const std::vector<std::string>& args, int port, const std::function<void(app::Library&)>& configure);

}  // namespace ondalux::shell::browser
