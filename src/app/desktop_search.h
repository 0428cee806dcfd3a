#pragma once
// The desktop search switch as the settings page sees it.

#include <string>

#include "app/operations.h"
#include "common/context.h"
#include "desktop/registration.h"

namespace ondalux::app {

class Library;

struct DesktopSearch {
  bool Available = false;
  bool Enabled = false;
};

void to_json(Json& j, const DesktopSearch& status);

/// Whether SESSION can use desktop search and whether the catalog has it on.
DesktopSearch desktopSearchStatus(Library& lib, const common::Context& ctx, const desktop::Session& session);
/// On: registers the service started as EXECUTABLE, then records the setting. Off: clears the
/// setting, then removes the registration.
void setDesktopSearch(Library& lib, const common::Context& ctx, bool enabled, const desktop::Session& session,
                      const std::string& executable);

}  // namespace ondalux::app
