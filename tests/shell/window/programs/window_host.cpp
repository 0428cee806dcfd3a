// Runs the real window over a small test page, for the window tests to drive.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/web_root.h"
#include "common/data_dir.h"
#include "shell/window/window.h"

namespace {

constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test page</title>
<link rel="stylesheet" href="/page.css"><script src="/page.js"></script></head>
<body>
<div id="ondalux-quick-add">quick add</div>
<div id="ondalux-categorize-drop"><span>categorize</span></div>
<div id="elsewhere">elsewhere</div>
</body></html>
)";

// Three fixed boxes at known page positions, so a drag can aim at them.
constexpr const char* kStyle = R"(body { margin: 0; background: #1d3557; }
div { position: absolute; width: 200px; height: 200px; }
#ondalux-quick-add { left: 40px; top: 40px; background: #e63946; }
#ondalux-categorize-drop { left: 300px; top: 40px; background: #f1faee; }
#elsewhere { left: 560px; top: 40px; background: #a8dadc; }
)";

constexpr const char* kScript = R"(window.received = [];
window.dispatch = (name, datum) => { window.received.push([name, datum]); };
)";

std::string iconPNG() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) png.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::string icon = iconPNG();
  ondalux::app::WebRoot root;
  root.Files = {{"/index.html", kIndex},
                {"/page.css", kStyle},
                {"/page.js", kScript},
                {"/appicon.png", icon},
                {"/bundled-packages.json", "{}"}};
  const ondalux::common::Environment env = ondalux::common::Environment::current();
  std::string dataDir;
  try {
    dataDir = ondalux::common::DataDir(env);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // With WINDOW_HOST_HOLD_STARTUP naming a pipe, the service's start-up waits until the test
  // has opened that pipe and closed it again: a start-up as slow as the test wants.
  ondalux::shell::window::Startup startup;
  if (const char* hold = std::getenv("WINDOW_HOST_HOLD_STARTUP")) {
    startup = [path = std::string(hold)](ondalux::app::Library& lib) {
      std::ifstream in(path);
      std::string ignored((std::istreambuf_iterator<char>(in)), {});
      lib.ServiceStartup();
    };
  }
  return ondalux::shell::window::Run(root, dataDir, env, std::vector<std::string>(argv + 1, argv + argc), startup);
}
