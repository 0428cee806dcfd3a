#include "shell/window/origin.h"

#include <string>

namespace ondalux::shell::window {

bool appOrigin(std::string_view uri) {
  std::string_view base(kStartURL);
  base.remove_suffix(1);  // "ondalux-app://app"
  if (!uri.starts_with(base)) return false;
  uri.remove_prefix(base.size());
  // The authority must end right there: "ondalux-app://app.example/" is another origin.
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

}  // namespace ondalux::shell::window
