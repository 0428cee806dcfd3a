#include <optional>
#include <string>

#include "app/library.h"
#include "common/util.h"

namespace ondalux::app {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %HH escapes the way a URI parser does; a broken escape makes the URI invalid.
std::optional<std::string> percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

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
  auto path = percentDecode(slash == std::string::npos ? "" : rest.substr(slash));
  if (!path) return "";
  if (path->starts_with("/")) path->erase(0, 1);
  return common::ValidID(*path) ? *path : "";
}

}  // namespace ondalux::app
