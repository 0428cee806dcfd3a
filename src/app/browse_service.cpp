// Browsing the library page by page.

#include "app/library.h"
#include "app/services.h"
#include "catalog/filters.h"
#include "catalog/store.h"

namespace ondalux::app {

void registerBrowseOperations(Library& lib, OperationTable& ops) {
  ops.add("Browse", [&lib](const common::Context& ctx, const Json& a) {
    catalog::Filter filter;
    try {
      filter = args::value(a, 0).get<catalog::Filter>();
    } catch (const common::Error& e) {
      throw BadArguments(e.what());
    }
    return Json(lib.store().GetPage(ctx, filter));
  });
}

}  // namespace ondalux::app
