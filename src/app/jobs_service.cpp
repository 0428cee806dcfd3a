// The background jobs as the page sees them.

#include "app/library.h"
#include "app/services.h"

namespace ondalux::app {

void registerJobOperations(Library& lib, OperationTable& ops) {
  ops.add("Jobs", [&lib](const common::Context& ctx, const Json&) { return Json(lib.Jobs(ctx)); });
  ops.add("Cancel", [&lib](const common::Context&, const Json&) {
    lib.Cancel();
    return Json();
  });
}

}  // namespace ondalux::app
