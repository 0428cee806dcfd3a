// The library statistics for the statistics view and the sidebar's badge.

#include "app/library.h"
#include "app/services.h"
#include "catalog/statistics.h"

namespace ondalux::app {

void registerStatsOperations(Library& lib, OperationTable& ops) {
  ops.add("Stats", [&lib](const common::Context& ctx, const Json&) { return Json(lib.statistics().Stats(ctx)); });
}

}  // namespace ondalux::app
