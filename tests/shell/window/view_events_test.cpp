// Events reach the page's dispatch(name, datum) from any thread, the datum as JSON text.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "shell/window/harness.h"
#include "shell/window/view_events.h"

// Fonts, accessibility and the script engine keep process-lifetime caches that the leak
// checker would report from this test program; our own allocations are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libatk-bridge\nleak:libjavascriptcoregtk\n";
}

namespace ondalux::shell::window {
namespace {

using nlohmann::json;

/// Runs BODY in the page and returns its result as text, serving the main loop meanwhile.
std::string evaluate(WebKitWebView* view, const char* body) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer data) {
        auto* out = static_cast<Result*>(data);
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), r, nullptr)) {
          gchar* s = jsc_value_to_string(value);
          out->text = s;
          g_free(s);
          g_object_unref(value);
        }
        out->done = true;
      },
      &result);
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  return result.text;
}

TEST(ViewEvents, ReachDispatchFromWorkerThreadsWithTheDatumAsJSONText) {
  testing::XServer& x = testing::XServer::get();
  if (x.display().empty()) GTEST_SKIP() << "no X server could be started: " << x.failure();
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("XAUTHORITY", "/dev/null", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, bool* done) {
                     if (e == WEBKIT_LOAD_FINISHED) *done = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(
      view, "<script>window.got = []; window.dispatch = (n, d) => { got.push([n, d]); };</script>", nullptr);
  while (!loaded) g_main_context_iteration(nullptr, TRUE);

  const std::vector<std::pair<std::string, json>> events = {
      {"import-error", "it's \"quoted\" </script> ${x} \\ é"},
      {"categorize-pick", {{"id", "p1"}, {"label", "Été 2024"}, {"files", 3}, {"folders", 1}}},
      {"empty", nullptr},
      {"list", json::array({1, "two", json::array()})},
      {"bad bytes", std::string("caf\xe9")},  // not UTF-8, as a file name may be
  };
  WebKitWebView* slot = view;
  ViewEvents sink(slot);
  std::thread worker([&] {
    for (const auto& [name, datum] : events) sink.Emit(name, datum);
  });
  worker.join();

  json got;
  for (int i = 0; i < 1000; ++i) {
    got = json::parse(evaluate(view, "return JSON.stringify(got);"));
    if (got.size() >= events.size()) break;
  }
  ASSERT_EQ(got.size(), events.size());
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(got[i][0], events[i].first);
    EXPECT_EQ(json::parse(got[i][1].get<std::string>()), events[i].second) << events[i].first;
  }
  EXPECT_EQ(json::parse(got.back()[1].get<std::string>()), "caf\xef\xbf\xbd");

  // Once the window is gone, events are dropped instead of touching a destroyed view.
  slot = nullptr;
  sink.Emit("late", 1);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  slot = view;
  EXPECT_EQ(json::parse(evaluate(view, "return JSON.stringify(got);")).size(), events.size());
  g_object_unref(view);
}

}  // namespace
}  // namespace ondalux::shell::window
