// Copies of the catalog the user keeps elsewhere, and moving a library's organisation to
// another catalog through a transfer archive.

#include <cstdlib>

#include "app/library.h"
#include "app/services.h"
#include "catalog/store.h"
#include "common/files.h"
#include "library/discover.h"
#include "library/runner.h"
#include "library/transfer.h"

namespace ondalux::app {

namespace {

using common::Error;

constexpr const char* kChooseParent = "choose a parent folder";

Json pathOrNothing(const std::string& path) { return path.empty() ? Json() : Json(path); }

// The chosen folder with every link resolved, as a new source record.
catalog::Root parentFolder(const std::string& chosen) {
  catalog::Root root;
  try {
    root = library::RecognizePath(chosen);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw Error(kChooseParent);
  }
  if (root.Individual) throw Error(kChooseParent);
  return root;
}

// The archive's path, or "" when a dialog was cancelled.
std::string exportLibrary(Library& lib, const common::Context& ctx) {
  auto folder = askForFolder(lib, "Choose the common parent folder for original files");
  if (folder.empty() || folder.front().empty()) return "";
  catalog::Root parent = parentFolder(folder.front());
  DialogRequest save;
  save.Kind = DialogKind::Save;
  save.Title = "Save Ondalux library archive";
  save.DefaultName = "ondalux-library.json";
  save.CanCreateFolders = true;
  auto target = ask(lib, save);
  if (target.empty() || target.front().empty()) return "";
  lib.jobRunner().Idle(
      [&] { common::writeNewFile(target.front(), library::ExportArchive(ctx, lib.transfers(), parent.Path)); });
  return target.front();
}

catalog::TransferResult importLibrary(Library& lib, const common::Context& ctx) {
  DialogRequest open;
  open.Kind = DialogKind::Open;
  open.Title = "Choose an Ondalux library archive";
  open.Filters.push_back(FileFilter{"Ondalux library", {"*.json"}});
  auto archive = ask(lib, open);
  if (archive.empty() || archive.front().empty()) return {};
  auto folder = askForFolder(lib, "Locate the parent folder of the transferred photos");
  if (folder.empty() || folder.front().empty()) return {};
  catalog::Root parent = parentFolder(folder.front());
  catalog::Transfer decoded = library::ReadArchiveFile(archive.front());
  // Refused early while a job runs; the files are then read without holding the runner, and
  // only the catalog write waits for it to be idle.
  if (lib.jobRunner().Busy()) throw Error(library::kFinishJobFirst);
  return library::Restore(ctx, lib.store(), std::move(decoded), parent,
                          [&](const std::function<catalog::TransferResult()>& write) {
                            return lib.jobRunner().Idle([&] { return write(); });
                          });
}

}  // namespace

void registerTransferOperations(Library& lib, OperationTable& ops) {
  // Both answer the path they wrote, which the page names, or nothing after a cancelled dialog.
  ops.add("Backup", [&lib](const common::Context& ctx, const Json&) { return pathOrNothing(lib.Backup(ctx)); });

  ops.add("ExportLibrary",
          [&lib](const common::Context& ctx, const Json&) { return pathOrNothing(exportLibrary(lib, ctx)); });

  ops.add("ImportLibrary", [&lib](const common::Context& ctx, const Json&) { return Json(importLibrary(lib, ctx)); });
}

}  // namespace ondalux::app
