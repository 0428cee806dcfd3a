// Process entry: chooses the run mode and reports fatal start-up errors.

#include <cstdlib>
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "app/web_root.h"
#include "common/data_dir.h"
#include "common/error.h"
#include "common/util.h"
#include "shell/browser/server.h"
#include "shell/window/window.h"

namespace {

int fatal(const std::string& message) {
  std::cerr << ondalux::common::timestampPrefix() << message << std::endl;
  return 1;
}

// --serve [--port N] plus any launch addresses; the port, 0 for any free one, or -1.
int servePort(const std::vector<std::string>& args, std::vector<std::string>& rest) {
  int port = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--port") {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) return -1;
    const std::string& text = args[++i];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return -1;
  }
  return port;
}

int run(const std::vector<std::string>& args) {
  using namespace ondalux;
  if (args.size() == 1 && args[0] == "--desktop-search-service")
    return fatal("desktop search is not available in this build");

  const app::WebRoot* root = nullptr;
  try {
    root = &app::WebRoot::embedded();
    if (!root->file("/index.html")) return fatal("the embedded user interface is missing");
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  try {
    common::DataDir();
  } catch (const std::exception& e) {
    return fatal(e.what());
  }

  if (!args.empty() && args[0] == "--serve") {
    std::vector<std::string> rest;
    int port = servePort(args, rest);
    if (port < 0) return fatal("usage: ondalux --serve [--port N]");
    return shell::browser::Serve(*root, rest, port);
  }
  return shell::window::Run(*root, args);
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
