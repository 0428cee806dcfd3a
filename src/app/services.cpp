#include "app/services.h"

namespace ondalux::app {

void registerOperations(Library& lib, OperationTable& ops) {
  registerSystemOperations(lib, ops);
  registerJobOperations(lib, ops);
  registerTransferOperations(lib, ops);
}

}  // namespace ondalux::app
