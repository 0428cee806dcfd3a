#pragma once
// The environment variables the programs depend on, read once when a program starts and handed
// to what needs them, so nothing deeper reads the process environment.

#include <string>
#include <string_view>

namespace ondalux::common {

/// The variables as they were at start-up; empty where unset. What they mean is decided where
/// they are used (DataDir, desktop::Session, the dialogs, the OCR program's search).
struct Environment {
  std::string Home;             // $HOME
  std::string ConfigHome;       // $XDG_CONFIG_HOME
  std::string DataHome;         // $XDG_DATA_HOME
  std::string DataDirOverride;  // $ONDALUX_DATA_DIR
  std::string Path;             // $PATH
  std::string BusAddress;       // $DBUS_SESSION_BUS_ADDRESS
  /// The process's variables now; called once, by each program's entry.
  static Environment current();
};

/// The first executable file NAME in the absolute folders of SEARCHPATH (a $PATH value, folders
/// separated by ':'; relative and empty ones skipped), or empty text. Looks at the disk on every
/// call, so a program installed while we run is found.
std::string findProgram(std::string_view searchPath, std::string_view name);

}  // namespace ondalux::common
