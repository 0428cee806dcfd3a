/*
 * Copies the process's variables into plain strings and searches a list of folders for an
 * executable; the search works from its arguments alone and does not read the environment.
 */
#include "common/environment.h"

#include <unistd.h>

#include <cstdlib>

namespace ondalux::common {

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, which a std::string cannot be built from.
  return v ? v : "";
}

}  // namespace

Environment Environment::current() {
  Environment e;
  e.Home = variable("HOME");
  e.ConfigHome = variable("XDG_CONFIG_HOME");
  e.DataHome = variable("XDG_DATA_HOME");
  e.DataDirOverride = variable("ONDALUX_DATA_DIR");
  e.Path = variable("PATH");
  e.BusAddress = variable("DBUS_SESSION_BUS_ADDRESS");
  return e;
}

std::string findProgram(std::string_view dirs, std::string_view name) {
  while (true) {
    size_t end = dirs.find(':');
    // For the last folder end is npos, and substr then takes all that remains.
    std::string dir(dirs.substr(0, end));
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace ondalux::common
