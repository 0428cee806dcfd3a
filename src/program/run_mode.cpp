/*
 * Turns the command line into a RunMode: the options that must stand alone are tried first, then a
 * leading --serve, and the rest goes to the window.
 */
#include "program/run_mode.h"

#include <charconv>

#include "common/error.h"

namespace ondalux::program {

RunMode chooseRunMode(const std::vector<std::string>& args) {
  RunMode run;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
    run.Mode = args[0] == "--help" ? Mode::Help : Mode::Version;
    return run;
  }
  if (args.size() == 1 && args[0] == "--desktop-search-service") {
    run.Mode = Mode::DesktopSearch;
    return run;
  }
  if (args.empty() || args[0] != "--serve") {
    run.Arguments = args;
    return run;
  }
  run.Mode = Mode::Browser;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--port") {
      run.Arguments.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) throw common::Error(kBrowserUsage);
    const std::string& text = args[++i];
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be a number: "80a" yields 80 but stops before the end, so it is refused.
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
      throw common::Error(kBrowserUsage);
    // When --port is repeated, the last one counts.
    run.Port = port;
  }
  return run;
}

}  // namespace ondalux::program
