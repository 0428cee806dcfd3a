// Browsing the library page by page.

#include "app/library.h"
#include "app/services.h"
#include "catalog/filters.h"
#include "catalog/timeline.h"

namespace ondalux::app {

namespace {

catalog::Filter filterArgument(const Json& a) {
  try {
    return args::value(a, 0).get<catalog::Filter>();
  } catch (const common::Error& e) {
    throw BadArguments(e.what());
  }
}

}  // namespace

void registerBrowseOperations(Library& lib, OperationTable& ops) {
  ops.add("Browse", [&lib](const common::Context& ctx, const Json& a) {
    catalog::Filter filter;
    try {
      filter = args::value(a, 0).get<catalog::Filter>();
    } catch (const common::Error& e) {
      throw BadArguments(e.what());
    }
    return Json(lib.pages().GetPage(ctx, filter));
  });
  // Where each capture year begins in a date-sorted Browse of the same filter.
  ops.add("Timeline", [&lib](const common::Context& ctx, const Json& a) {
    return Json(lib.timeline().GetTimeline(ctx, filterArgument(a)));
  });
}

}  // namespace ondalux::app
