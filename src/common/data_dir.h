#pragma once
// Where the catalog and everything beside it live.

#include <string>

#include "common/environment.h"

namespace ondalux::common {

/// The data directory: $ONDALUX_DATA_DIR, which must be absolute, else "Ondalux Desktop" in the
/// configuration folder ($XDG_CONFIG_HOME when absolute, else ~/.config, the home folder being
/// $HOME or the password database's). Throws when neither can be found.
std::string DataDir(const Environment& env);

}  // namespace ondalux::common
