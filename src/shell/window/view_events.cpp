#include "shell/window/view_events.h"

#include "shell/window/main_thread.h"

namespace ondalux::shell::window {

void ViewEvents::Emit(const std::string& name, const nlohmann::json& datum) {
  // Text taken from file names need not be UTF-8; replace rather than fail the event.
  std::string text = datum.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  onMain([this, name, text = std::move(text)] {
    if (!view_) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "datum", g_variant_new_string(text.c_str()));
    // The datum travels as an argument: no script text is ever built from data.
    webkit_web_view_call_async_javascript_function(view_, "return dispatch(name, datum);", -1,
                                                   g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  });
}

}  // namespace ondalux::shell::window
