#pragma once
// The answer to every request the page makes to the application origin: the embedded web
// root and the private /media/ endpoint. Both shells serve exactly these answers.

#include <string>
#include <utility>
#include <vector>

namespace ondalux::app {

class Library;
class WebRoot;

struct AssetResponse {
  int Status = 200;
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Headers;  // Content-Type is not repeated here
  std::string Body;
};

/// Answers METHOD on PATH (the request path without its query string).
AssetResponse handleRequest(Library& lib, const WebRoot& root, const std::string& method, const std::string& path);

}  // namespace ondalux::app
