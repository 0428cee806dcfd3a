/*
 * Chooses the data folder's path from the captured environment, in order of precedence; it only
 * builds the text and neither creates the folder nor checks that it exists.
 */
#include "common/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include "common/error.h"

namespace ondalux::common {

std::string DataDir(const Environment& env) {
  if (!env.DataDirOverride.empty()) {
    if (env.DataDirOverride[0] != '/') throw Error("ONDALUX_DATA_DIR must be absolute");
    return env.DataDirOverride;
  }
  std::string config;
  // A relative value is passed over here, whereas a relative override throws.
  if (!env.ConfigHome.empty() && env.ConfigHome[0] == '/') {
    config = env.ConfigHome;
  } else {
    std::string h = env.Home;
    if (h.empty()) {
      if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) throw Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    config = h + "/.config";
  }
  return config + "/Ondalux Desktop";
}

}  // namespace ondalux::common
