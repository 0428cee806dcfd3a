// The dialogs and chosen paths several operations share.

#include <sys/stat.h>

#include <algorithm>

#include "app/library.h"
#include "app/services.h"
#include "catalog/photos.h"
#include "common/error.h"
#include "common/files.h"
#include "library/discover.h"

namespace ondalux::app {

namespace {

// A long list of sources would bury home and Pictures; the first ones are enough to jump from.
constexpr size_t kMaxSourceShortcuts = 12;

bool isFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string homeFolder(const common::Environment& env) {
  return !env.Home.empty() && env.Home[0] == '/' ? env.Home : std::string();
}

// Home, Pictures, then the folder of every source (a single photo's own folder), each once and
// only while it exists.
std::vector<DialogShortcut> shortcuts(Library& lib, const std::string& home, const std::string& pictures) {
  std::vector<DialogShortcut> out;
  auto add = [&](const std::string& label, const std::string& path) {
    if (!isFolder(path)) return;
    if (std::any_of(out.begin(), out.end(), [&](const DialogShortcut& s) { return s.Path == path; })) return;
    out.push_back({label, path});
  };
  add("Home", home);
  add("Pictures", pictures);
  std::vector<catalog::Root> roots;
  try {
    roots = lib.photos().Roots(common::Context());
  } catch (const std::exception&) {
    // No catalog open (yet): the dialog still has home and Pictures.
  }
  size_t sources = 0;
  for (const auto& root : roots) {
    if (sources == kMaxSourceShortcuts) break;
    std::string folder = root.Individual ? common::parentDir(root.Path) : root.Path;
    size_t before = out.size();
    add(common::baseName(folder), folder);
    if (out.size() > before) ++sources;
  }
  return out;
}

}  // namespace

std::vector<std::string> ask(Library& lib, DialogRequest request) {
  const std::string home = homeFolder(lib.environment);
  const std::string pictures = picturesFolder(lib.processes, lib.environment.Home);
  if (request.DefaultDirectory.empty()) request.DefaultDirectory = pictures.empty() ? home : pictures;
  request.Shortcuts = shortcuts(lib, home, pictures);
  return lib.dialogs.Ask(request);
}

std::vector<std::string> askForFolder(Library& lib, const std::string& title) {
  DialogRequest r;
  r.Kind = DialogKind::Folder;
  r.Title = title;
  r.CanCreateFolders = true;
  return ask(lib, std::move(r));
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
