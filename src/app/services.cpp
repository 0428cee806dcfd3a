/*
 * Fills one operation table by passing the same library and table to each group's register
 * function in turn. Handlers such as those of search and review capture the library by reference,
 * so it must outlive the table.
 */
#include "app/services.h"

namespace ondalux::app {

void registerOperations(Library& lib, OperationTable& ops) {
  registerSystemOperations(lib, ops);
  registerJobOperations(lib, ops);
  registerTransferOperations(lib, ops);
  registerSourceOperations(lib, ops);
  registerBrowseOperations(lib, ops);
  registerRevealOperations(lib, ops);
  registerCategoryOperations(lib, ops);
  registerAlbumOperations(lib, ops);
  registerModelOperations(lib, ops);
  registerPackKeyOperations(lib, ops);
  registerExploreOperations(lib, ops);
  registerDuplicateOperations(lib, ops);
  registerReviewOperations(lib, ops);
  registerSearchOperations(lib, ops);
  registerDesktopOperations(lib, ops);
  registerExportOperations(lib, ops);
  registerCategorizeOperations(lib, ops);
  registerStatsOperations(lib, ops);
  registerTagOperations(lib, ops);
}

}  // namespace ondalux::app
