// The dialogs and chosen paths several operations share.

#include <cstdlib>

#include "app/library.h"
#include "app/services.h"
#include "common/error.h"
#include "library/discover.h"

namespace ondalux::app {

std::vector<std::string> askForFolder(Library& lib, const std::string& title) {
  DialogRequest r;
  r.kind = DialogKind::Folder;
  r.title = title;
  r.canCreateFolders = true;
  r.defaultDirectory = picturesFolder(lib.processes);
  // Without a pictures folder the dialog starts in HOME. If HOME is unset or empty the directory
  // stays empty; the null test matters because a string cannot be assigned from a null pointer.
  if (r.defaultDirectory.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) r.defaultDirectory = home;
  }
  return lib.dialogs.Ask(r);
}

std::string chosenImage(const std::string& chosen) {
  constexpr const char* kChooseImage = "choose an image";
  catalog::Root root;
  try {
    root = library::RecognizePath(chosen);
  } catch (const common::Cancelled&) {
    // Caught ahead of the general handler, which would otherwise report a cancellation as a bad
    // choice.
    throw;
  } catch (const std::exception&) {
    throw common::Error(kChooseImage);
  }
  if (!root.Individual) throw common::Error(kChooseImage);
  return root.Path;
}

}  // namespace ondalux::app
