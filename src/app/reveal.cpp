// Showing a photo's folder in the desktop's file manager.

#include "app/library.h"
#include "app/services.h"
#include "common/error.h"
#include "common/files.h"
#include "media/media.h"

namespace ondalux::app {

namespace {

// Runs xdg-open on the folder that holds PATH and waits for it.
void reveal(common::ProcessStarter& processes, const common::Context& ctx, const std::string& path) {
  std::string folder = common::parentDir(path);
  if (folder.empty()) folder = "/";
  common::ProcessResult result = processes.Run(ctx, {"xdg-open", {folder}});
  if (!result.succeeded()) throw common::Error("xdg-open: " + result.describe());
}

}  // namespace

void registerRevealOperations(Library& lib, OperationTable& ops) {
  ops.add("Reveal", [&lib](const common::Context& ctx, const Json& a) {
    catalog::Photo photo = lib.store().GetPhoto(ctx, args::text(a, 0));
    // Proves the file is still there, and still a plain file, before anything is shown.
    media::OpenPhoto(photo.Path);
    reveal(lib.processes, ctx, photo.Path);
    return Json();
  });
}

}  // namespace ondalux::app
