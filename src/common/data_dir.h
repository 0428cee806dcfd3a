#pragma once
// Where the catalog and everything beside it live.

#include <string>

namespace ondalux::common {

/// The data directory: $ONDALUX_DATA_DIR, which must be absolute, else "Ondalux Desktop" in the
/// configuration folder ($XDG_CONFIG_HOME, else ~/.config). Throws when neither can be found.
std::string DataDir();

}  // namespace ondalux::common
