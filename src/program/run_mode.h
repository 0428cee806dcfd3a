#pragma once
// Which of its modes the program runs in, read from its command line.

#include <string>
#include <vector>

namespace ondalux::program {

enum class Mode { DesktopSearch, Browser, Window };

struct RunMode {
  program::Mode Mode = program::Mode::Window;
  int Port = 0;                        // browser mode: 0 for any free port
  std::vector<std::string> Arguments;  // what the mode is given, launch addresses among them
};

inline constexpr const char* kBrowserUsage = "usage: ondalux --serve [--port N]";

/// ARGS are the arguments after the program name. Exactly "--desktop-search-service" alone is
/// the search service; "--serve" first is browser mode, with "--port N" (1 to 65535) taken out
/// of the rest; anything else is the window with every argument. Throws common::Error
/// kBrowserUsage for a missing or bad port.
RunMode chooseRunMode(const std::vector<std::string>& args);

}  // namespace ondalux::program
