// Showing a photo's folder in the desktop's file manager.

#include "app/library.h"
#include "app/services.h"
#include "catalog/photos.h"
#include "common/error.h"
#include "common/files.h"
#include "media/media.h"

namespace ondalux::app {

namespace {

// What the user reads when the folder does not open. xdg-open's exit status 2 means that
// the folder is missing, 3 that no tool for it is installed; its code is no help to anyone.
constexpr const char* kNoFileManager = "no program is set up to open folders on this desktop";
constexpr const char* kFolderMissing = "the folder that holds this photo is no longer there";
constexpr const char* kFileManagerFailed = "the file manager could not open the folder";

// Runs xdg-open on the folder that holds PATH and waits for it.
void reveal(common::ProcessStarter& processes, const common::Context& ctx, const std::string& path) {
  const std::string parent = common::parentDir(path);
  const std::string folder = parent.empty() ? std::string("/") : parent;
  common::ProcessResult result;
  try {
    result = processes.Run(ctx, {"xdg-open", {folder}});
  } catch (const common::Cancelled&) {
    throw;
  } catch (const common::Error&) {
    throw common::Error(kNoFileManager);
  }
  if (result.succeeded()) return;
  if (result.Signal == 0 && result.ExitStatus == 3) throw common::Error(kNoFileManager);
  if (result.Signal == 0 && result.ExitStatus == 2) throw common::Error(kFolderMissing);
  throw common::Error(kFileManagerFailed);
}

}  // namespace

void registerRevealOperations(Library& lib, OperationTable& ops) {
  ops.add("Reveal", [&lib](const common::Context& ctx, const Json& a) {
    catalog::Photo photo = lib.photos().GetPhoto(ctx, args::text(a, 0));
    // Proves the file is still there, and still a plain file, before anything is shown.
    media::OpenPhoto(photo.Path);
    reveal(lib.processes, ctx, photo.Path);
    return Json();
  });
}

}  // namespace ondalux::app
