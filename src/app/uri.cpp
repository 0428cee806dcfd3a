#include <optional>
#include <string>

#include "app/library.h"
#include "common/text.h"
#include "common/util.h"

namespace ondalux::app {

std::string photoURI(const std::string& text) {
  // scheme "://" host path, with no query, fragment or user information.
  auto colon = text.find(':');
  if (colon == std::string::npos) return "";
  if (common::asciiLower(text.substr(0, colon)) != "ondalux") return "";
  std::string rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest = rest.substr(2);
  if (rest.find_first_of("?#@") != std::string::npos) return "";
  auto slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  if (host != "asset") return "";
  // Decoding follows the split, so an encoded slash cannot move the end of the host, and ValidID
  // judges the decoded text.
  auto path = common::percentDecode(slash == std::string::npos ? "" : rest.substr(slash));
  if (!path) return "";
  if (path->starts_with("/")) path->erase(0, 1);
  return common::ValidID(*path) ? *path : "";
}

}  // namespace ondalux::app
