#pragma once
// What the service needs from whichever shell hosts it: native dialogs and events to the page.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondalux::app {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // e.g. "*.jpg"
};

enum class DialogKind { Folder, Open, OpenMultiple, Save };

/// A folder offered beside the dialog's listing, to jump to at once.
struct DialogShortcut {
  std::string label;  // "Home", "Pictures" or the folder's name
  std::string path;
};

struct DialogRequest {
  DialogKind kind = DialogKind::Open;
  std::string title;
  std::vector<FileFilter> filters;
  std::string defaultName;       // save dialogs: proposed file name
  std::string defaultDirectory;  // starting folder, empty for the shell's choice
  bool canCreateFolders = false;
  std::vector<DialogShortcut> shortcuts;  // home, Pictures and the library's source folders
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
