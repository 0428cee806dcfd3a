#pragma once
// Hops from worker threads onto the GTK main loop, which alone may touch widgets.

#include <functional>

namespace ondalux::shell::window {

/// Runs FN on the default GLib main context: at once when called there, else queued.
void onMain(std::function<void()> fn);

}  // namespace ondalux::shell::window
