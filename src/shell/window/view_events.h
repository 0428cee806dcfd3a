#pragma once
// Application events to the page: its global dispatch(name, datum) is called with the datum
// as JSON text.

#include <webkit2/webkit2.h>

#include "app/shell.h"

namespace ondalux::shell::window {

class ViewEvents : public app::Events {
public:
  /// VIEW is the slot holding the window's view, read on the main loop only; null once the
  /// window is gone, when events are dropped.
  explicit ViewEvents(WebKitWebView* const& view) : view_(view) {}

  /// Safe from any thread: the call is made on the main loop. Returns at once.
  void Emit(const std::string& name, const nlohmann::json& datum) override;

private:
  WebKitWebView* const& view_;
};

}  // namespace ondalux::shell::window
