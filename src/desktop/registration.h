#pragma once
// Whether the desktop can use the search service, and the three files that tell it where the
// service is.

#include <string>
#include <vector>

#include "common/environment.h"

namespace ondalux::desktop {

inline constexpr const char* kUnavailable = "system search is available in a Linux desktop session";
inline constexpr const char* kUnsupportedPath = "Ondalux executable has an unsupported path";

/// What registration reads of the session; of() takes it from the program's environment.
struct Session {
  std::string DataDirOverride;  // $ONDALUX_DATA_DIR
  std::string BusAddress;       // $DBUS_SESSION_BUS_ADDRESS
  std::string DataHome;         // $XDG_DATA_HOME
  std::string Home;             // $HOME, else the password database's
  static Session of(const common::Environment& env);
};

/// True in the user's own desktop session: no custom data directory and a session bus.
bool Available(const Session& session);

/// The user's data directory: $XDG_DATA_HOME when absolute, else ~/.local/share. Throws when the
/// home directory is unknown.
std::string dataHome(const Session& session);

struct RegistrationFile {
  std::string Path;  // absolute
  std::string Content;
};

/// The D-Bus service, GNOME Shell provider and KRunner plug-in files under DATAHOME for the
/// service started as EXECUTABLE.
std::vector<RegistrationFile> registrationFiles(const std::string& dataHome, const std::string& executable);

/// Writes (ENABLE) or removes the registration files. Each file is written beside its target
/// under a ".ondalux-" temporary name and renamed onto it, so a reader sees the old or the new
/// file, never part of one. EXECUTABLE is the service's absolute path, links resolved. Throws
/// kUnavailable outside a desktop session, kUnsupportedPath for a path the service file cannot
/// hold, or the file system's error.
void Register(const Session& session, bool enable, const std::string& executable);

}  // namespace ondalux::desktop
