#pragma once
// The native file choosers behind the service's dialogs.

#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <vector>

#include "app/shell.h"

namespace ondalux::shell::window {

class GtkDialogs : public app::Dialogs {
public:
  /// Shows the chooser on the main loop and blocks the calling (worker) thread until the
  /// user answers; an empty list when cancelled or when the window is closing.
  std::vector<std::string> Ask(const app::DialogRequest& request) override;

  /// The window the choosers are modal for; main thread only.
  void setParent(GtkWindow* parent) { parent_ = parent; }
  /// Answers every open chooser as cancelled and refuses new ones; main thread only.
  void closeAll();

private:
  struct Pending;
  void show(Pending* pending);

  GtkWindow* parent_ = nullptr;
  std::mutex mu_;
  bool closing_ = false;        // mu_
  std::vector<Pending*> open_;  // mu_
};

}  // namespace ondalux::shell::window
