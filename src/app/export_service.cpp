// Export to folders: the preview chosen in a folder dialog, and the copy as a background job.

#include <cstdlib>

#include "app/export_session.h"
#include "app/library.h"
#include "app/services.h"
#include "catalog/exports.h"
#include "catalog/filters.h"
#include "catalog/photos.h"
#include "common/error.h"
#include "library/discover.h"
#include "library/export.h"
#include "library/runner.h"

namespace ondalux::app {

namespace {

using common::Context;
using common::Error;

Json previewExport(Library& lib, const Context& ctx, const Json& a) {
  const Json& f = args::value(a, 0);
  library::Export request;
  request.Filter = f.is_null() ? catalog::Filter{} : f.get<catalog::Filter>();
  request.IDs = args::optionalTexts(a, 1);
  request.Group = args::flag(a, 2);

  auto chosen = askForFolder(lib, "Choose where to place organized copies");
  if (chosen.empty()) return Json();

  catalog::Root folder;
  try {
    folder = library::RecognizePath(chosen.front());
  } catch (const Error&) {
    throw Error(library::kChooseExistingFolder);
  }
  if (folder.Individual) throw Error(library::kChooseExistingFolder);
  request.Folder = folder.Path;

  auto [plan, preview] = request.Prepare(ctx, lib.pages());
  lib.exports().prepare(std::make_shared<const library::PreparedExport>(std::move(plan)));
  return Json(preview);
}

catalog::Job copyExport(Library& lib) {
  // The prepared export leaves the library only once its job runs: a refused start (another
  // job is running) keeps the preview for the next try.
  return lib.exports().take([&lib](const ExportSession::Plan& plan) {
    if (!plan) throw Error(library::kPreviewFirst);
    return lib.jobRunner().Start("export", plan->target(),
                                 [&lib, plan](const Context& ctx, catalog::Job& j, const auto& p) {
                                   plan->Run(ctx, lib.exportStore(), lib.photos(), j, p);
                                 });
  });
}

}  // namespace

void registerExportOperations(Library& lib, OperationTable& ops) {
  ops.add("PreviewExport", [&lib](const Context& ctx, const Json& a) { return previewExport(lib, ctx, a); });
  ops.add("CopyExport", [&lib](const Context&, const Json&) { return Json(copyExport(lib)); });
}

}  // namespace ondalux::app
