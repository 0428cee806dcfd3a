#pragma once
// The built web interface, embedded into the executable at build time.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ondalux::app {

class WebRoot {
public:
  /// The tree generated from frontend/dist; throws when the build embedded none.
  static const WebRoot& embedded();

  /// The file at PATH ("/index.html", "/assets/app.js"); "/" means "/index.html".
  std::optional<std::string_view> file(std::string_view path) const;
  /// Media type chosen by the file's extension.
  static std::string contentType(std::string_view path);

  std::map<std::string, std::string_view, std::less<>> Files;  // path -> bytes
};

}  // namespace ondalux::app
