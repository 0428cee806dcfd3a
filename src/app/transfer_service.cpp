// Copies of the catalog the user keeps elsewhere.

#include "app/library.h"
#include "app/services.h"

namespace ondalux::app {

void registerTransferOperations(Library& lib, OperationTable& ops) {
  ops.add("Backup", [&lib](const common::Context& ctx, const Json&) {
    lib.Backup(ctx);
    return Json();
  });
}

}  // namespace ondalux::app
