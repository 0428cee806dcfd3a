// Operations of the desktop search switch: whether the session can use it, and turning it on
// or off.

#include "app/desktop_search.h"
#include "app/library.h"
#include "app/services.h"
#include "catalog/settings.h"
#include "common/files.h"
#include "desktop/names.h"
#include "desktop/registration.h"

namespace ondalux::app {

DesktopSearch desktopSearchStatus(Library& lib, const common::Context& ctx, const desktop::Session& session) {
  DesktopSearch status;
  status.Available = desktop::Available(session);
  status.Enabled = lib.settings().Get(ctx, desktop::kSetting) == desktop::kEnabled;
  return status;
}

void setDesktopSearch(Library& lib, const common::Context& ctx, bool enabled, const desktop::Session& session,
                      const std::string& executable) {
  if (enabled) {
    desktop::Register(session, true, executable);
    lib.settings().Set(ctx, desktop::kSetting, desktop::kEnabled);
    return;
  }
  // Off first: a running service stops at its next check even when a file cannot be removed.
  lib.settings().Set(ctx, desktop::kSetting, "");
  desktop::Register(session, false, executable);
}

void to_json(Json& j, const DesktopSearch& status) {
  j = Json{{"available", status.Available}, {"enabled", status.Enabled}};
}

void registerDesktopOperations(Library& lib, OperationTable& ops) {
  ops.add("DesktopSearch", [&lib](const common::Context& ctx, const Json&) {
    return Json(desktopSearchStatus(lib, ctx, desktop::Session::of(lib.environment)));
  });
  ops.add("SetDesktopSearch", [&lib](const common::Context& ctx, const Json& args) {
    bool enabled = args::flag(args, 0);
    // The service file names the program as it is installed, links resolved.
    std::string executable = enabled ? common::executablePath() : "";
    setDesktopSearch(lib, ctx, enabled, desktop::Session::of(lib.environment), executable);
    return Json();
  });
}

}  // namespace ondalux::app
