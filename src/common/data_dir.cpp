/*
 * Works out the data directory's path from the environment, with the password database as last
 * resort; it creates nothing on disk.
 */
#include "common/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/error.h"

namespace ondalux::common {

std::string DataDir() {
  const char* env = std::getenv("ONDALUX_DATA_DIR");
  if (env && *env) {
    if (env[0] != '/') throw Error("ONDALUX_DATA_DIR must be absolute");
    return env;
  }
  std::string config;
  // A relative value is passed over here, not refused as above; with HOME=/home/u the result is
  // /home/u/.config/Ondalux Desktop.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
      if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) throw Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    config = h + "/.config";
  }
  return config + "/Ondalux Desktop";
}

}  // namespace ondalux::common
