#pragma once
// Which of its modes the program runs in, read from its command line.

#include <string>
#include <vector>

namespace ondalux::program {

enum class Mode { Help, Version, DesktopSearch, Browser, Window };

struct RunMode {
  program::Mode Mode = program::Mode::Window;
  int Port = 0;                        // browser mode: 0 for any free port
  std::vector<std::string> Arguments;  // what the mode is given, launch addresses among them
};

inline constexpr const char* kBrowserUsage = "usage: ondalux --serve [--port N]";

/// What `ondalux --help` prints.
inline constexpr const char* kUsage =
    "usage: ondalux [ondalux://asset/ID]\n"
    "       ondalux --serve [--port N]\n"
    "       ondalux --desktop-search-service\n"
    "       ondalux --help | --version\n"
    "\n"
    "Without options, opens the Ondalux window (or hands a photo address to the window that is\n"
    "already open). --serve serves the same interface on 127.0.0.1 for a browser on this machine\n"
    "and prints the address to open; use it where there is no display. --desktop-search-service\n"
    "answers the desktop's search over the session bus and is started by the bus, not by hand.\n"
    "The data directory is $ONDALUX_DATA_DIR, else \"Ondalux Desktop\" in the configuration folder.\n";

/// ARGS are the arguments after the program name. Exactly "--help" or "--version" alone asks for
/// the usage or the version text; exactly "--desktop-search-service" alone is the search service; "--serve" first is
/// browser mode, with "--port N" (1 to 65535) taken out of the rest; anything else is the window with every argument.
/// Throws common::Error kBrowserUsage for a missing or bad port.
RunMode chooseRunMode(const std::vector<std::string>& args);

}  // namespace ondalux::program
