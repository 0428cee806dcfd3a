// Operations of the application itself: launch hand-over and the software notices.

#include "app/library.h"
#include "app/services.h"

namespace ondalux::app {

void registerSystemOperations(Library& lib, OperationTable& ops) {
  ops.add("LaunchPhoto", [&lib](const common::Context&, const Json&) { return Json(lib.LaunchPhoto()); });
  ops.add("SaveNotices", [&lib](const common::Context& ctx, const Json&) {
    lib.SaveNotices(ctx);
    return Json();
  });
}

}  // namespace ondalux::app
