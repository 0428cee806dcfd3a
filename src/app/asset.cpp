/*
 * Turns a method and path into one complete response. A /media/ path goes to the private image
 * branch, which takes JPEG bytes from the library; other paths are looked up in the web root. The
 * checks run in a fixed order (licence list, media, method, file), and the first that applies
 * decides the answer.
 */
#include "app/asset.h"

#include "app/library.h"
#include "app/media_endpoint.h"
#include "app/search_session.h"
#include "app/web_root.h"
#include "common/util.h"

namespace ondalux::app {

namespace {

constexpr const char* kNotFound = "404 page not found";
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'";

void notFound(AssetResponse& r) {
  r.Status = 404;
  r.ContentType = kPlainText;
  r.Body = kNotFound;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // Empty pieces are kept, so the result has at least one element and a trailing separator adds
    // an empty last one.
    parts.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::string mediaBytes(Library& lib, const std::string& kind, const std::string& id) {
  if (kind == "thumb") return thumbBytes(lib, id);
  if (kind == "preview") return previewBytes(lib, id);
  if (kind == "full") return fullBytes(lib, id);
  // The reference image belongs to the search session, so the id goes unused here, although
  // media() still demands a valid one.
  if (kind == "reference") return lib.search().preview();
  return "";
}

// The private image endpoint: only GET /media/KIND/ID, nothing cached, never any detail.
void media(Library& lib, const std::string& method, const std::string& path, AssetResponse& r) {
  r.Headers.emplace_back("Cache-Control", "no-store");
  r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The caller has matched the 7 characters of "/media/", so substr(7) cannot throw.
  // "/media/thumb/ID" leaves two parts; a further slash makes three and is refused.
  auto parts = split(std::string_view(path).substr(7), '/');
  if (method != "GET" || parts.size() != 2 || !common::ValidID(parts[1]) || !lib.open()) {
    notFound(r);
    return;
  }
  std::string bytes;
  try {
    bytes = mediaBytes(lib, parts[0], parts[1]);
  } catch (...) {
    bytes.clear();
  }
  // An unknown kind, an empty result and a thrown error all end here as the same 404.
  if (bytes.empty()) {
    notFound(r);
    return;
  }
  r.Status = 200;
  r.ContentType = "image/jpeg";
  r.Body = std::move(bytes);
}

}  // namespace

AssetResponse handleRequest(Library& lib, const WebRoot& root, const std::string& method, const std::string& path) {
  AssetResponse r;
  // The licence list is part of the tree for packaging only; the page never needs it.
  if (path == "/bundled-packages.json") {
    notFound(r);
    return r;
  }
  r.Headers.emplace_back("Content-Security-Policy", kCSP);
  if (path.starts_with("/media/")) {
    media(lib, method, path, r);
    return r;
  }
  if (method != "GET" && method != "HEAD") {
    r.Status = 405;
    r.ContentType = kPlainText;
    r.Headers.emplace_back("Allow", "GET, HEAD");
    r.Body = "405 method not allowed";
    return r;
  }
  auto file = root.file(path);
  if (!file) {
    notFound(r);
    return r;
  }
  r.Status = 200;
  r.ContentType = WebRoot::contentType(path == "/" ? "/index.html" : path);
  r.Body.assign(file->data(), file->size());
  return r;
}

}  // namespace ondalux::app
