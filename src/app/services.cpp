#include "app/services.h"

namespace ondalux::app {

void registerOperations(Library& lib, OperationTable& ops) {
  registerSystemOperations(lib, ops);
  registerSourceOperations(lib, ops);
  registerBrowseOperations(lib, ops);
  registerRevealOperations(lib, ops);
}

}  // namespace ondalux::app
