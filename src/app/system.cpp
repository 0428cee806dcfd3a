// Operations of the application itself: jobs, launch hand-over, backups.

#include "app/library.h"
#include "app/services.h"

namespace ondalux::app {

void registerSystemOperations(Library& lib, OperationTable& ops) {
  ops.add("Jobs", [&lib](const common::Context& ctx, const Json&) {
    return Json(lib.db->Jobs(ctx, 20, ""));
  });
  ops.add("Cancel", [&lib](const common::Context&, const Json&) {
    lib.runner->Cancel();
    return Json();
  });
  ops.add("LaunchPhoto", [&lib](const common::Context&, const Json&) {
    std::lock_guard lock(lib.launchMu);
    return Json(std::exchange(lib.launchID, std::string()));
  });
}

}  // namespace ondalux::app
