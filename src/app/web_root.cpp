/*
 * Looks up the embedded files of the web interface by request path and picks a media type from the
 * file name's ending.
 */
#include "app/web_root.h"

#include <array>

namespace ondalux::app {

std::optional<std::string_view> WebRoot::file(std::string_view path) const {
  if (path == "/") path = "/index.html";
  // The map's transparent comparison allows a search by string_view without building a string. The
  // path must match a key exactly.
  auto it = Files.find(path);
  if (it == Files.end()) return std::nullopt;
  return it->second;
}

std::string WebRoot::contentType(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr std::array<Type, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.find_last_of('/');
  // Only the last segment counts, so that /assets/.js is seen as a bare ".js" and not as a longer
  // name with an extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& t : kTypes) {
    // The name must be longer than the extension, and case matters. app.js.map ends in .map and is
    // served as application/json, while APP.JS gets the fallback type.
    if (name.size() > t.extension.size() && name.ends_with(t.extension)) return std::string(t.type);
  }
  return "application/octet-stream";
}

}  // namespace ondalux::app
