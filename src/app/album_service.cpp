// Operations on albums and on the list of recent searches. Neither waits for background
// jobs: albums and history are not read by any job while it runs.

#include "app/library.h"
#include "app/services.h"
#include "catalog/collections.h"
#include "catalog/filters.h"

namespace ondalux::app {

void registerAlbumOperations(Library& lib, OperationTable& ops) {
  ops.add("Albums", [&lib](const common::Context& ctx, const Json&) { return Json(lib.collections().Albums(ctx)); });

  ops.add("SaveAlbum", [&lib](const common::Context& ctx, const Json& a) {
    std::string name = args::text(a, 0);
    auto ids = args::optionalTexts(a, 2);
    if (!ids) {
      // No list: every photo the filter selects, not only the page on screen.
      const Json& f = args::value(a, 1);
      auto filter = f.is_null() ? catalog::Filter{} : f.get<catalog::Filter>();
      ids.emplace();
      for (const auto& p : lib.pages().Selection(ctx, filter)) ids->push_back(p.ID);
    }
    return Json(lib.collections().AddToAlbum(ctx, name, *ids));
  });

  ops.add("DeleteAlbum", [&lib](const common::Context& ctx, const Json& a) {
    lib.collections().DeleteAlbum(ctx, args::text(a, 0));
    return Json();
  });

  ops.add("RemoveAlbumPhoto", [&lib](const common::Context& ctx, const Json& a) {
    lib.collections().RemoveMember(ctx, args::text(a, 0), args::text(a, 1));
    return Json();
  });

  ops.add("History", [&lib](const common::Context& ctx, const Json&) { return Json(lib.collections().History(ctx)); });

  ops.add("DeleteHistory", [&lib](const common::Context& ctx, const Json& a) {
    lib.collections().DeleteHistory(ctx, args::text(a, 0));
    return Json();
  });
}

}  // namespace ondalux::app
