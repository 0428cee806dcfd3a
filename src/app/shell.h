#pragma once
// What the service needs from whichever shell hosts it: native dialogs and events to the page.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondalux::app {

struct FileFilter {
  std::string Name;
  std::vector<std::string> Patterns;  // e.g. "*.jpg"
};

enum class DialogKind { Folder, Open, OpenMultiple, Save };

/// A folder offered beside the dialog's listing, to jump to at once.
struct DialogShortcut {
  std::string Label;  // "Home", "Pictures" or the folder's name
  std::string Path;
};

struct DialogRequest {
  DialogKind Kind = DialogKind::Open;
  std::string Title;
  std::vector<FileFilter> Filters;
  std::string DefaultName;       // save dialogs: proposed file name
  std::string DefaultDirectory;  // starting folder, empty for the shell's choice
  bool CanCreateFolders = false;
  std::vector<DialogShortcut> Shortcuts;  // home, Pictures and the library's source folders
};

/// Native (or in-page) file dialogs. Blocks the calling thread until the user answers;
/// an empty list means the user cancelled.
class Dialogs {
public:
  virtual ~Dialogs() = default;
  virtual std::vector<std::string> Ask(const DialogRequest& request) = 0;
};

/// Application events to the page ("import-error", "categorize-pick", ...).
class Events {
public:
  virtual ~Events() = default;
  virtual void Emit(const std::string& name, const nlohmann::json& datum) = 0;
};

}  // namespace ondalux::app
