#pragma once
// What the page gets for each request to the application origin. Both shells must answer
// exactly this; each shell's tests run the table against its own request path.
// The cases assume a started service with an empty catalog and no reference image.

#include <string>
#include <vector>

namespace ondalux::testing {

inline constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'";
inline constexpr const char* kNotFoundBody = "404 page not found";

struct AssetCase {
  const char* name;
  std::string method;
  std::string target;  // path, optionally with a query string
  int status;
  std::string contentType;  // expected prefix of Content-Type
  bool csp;                 // Content-Security-Policy present (and exact)
  bool mediaHeaders;        // Cache-Control: no-store and X-Content-Type-Options: nosniff
  std::string bodyPrefix;   // expected start of the body (GET only)
};

inline constexpr const char* kSomeID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kZeroID = "00000000-0000-0000-0000-000000000000";

inline std::vector<AssetCase> assetCases() {
  const std::string id = kSomeID;
  return {
      {"root is the index page", "GET", "/", 200, "text/html", true, false, "<!doctype html>"},
      {"index by name", "GET", "/index.html", 200, "text/html", true, false, "<!doctype html>"},
      {"query string ignored", "GET", "/index.html?v=3", 200, "text/html", true, false, "<!doctype html>"},
      {"icon", "GET", "/appicon.png", 200, "image/png", true, false, "\x89PNG"},
      {"package list never served", "GET", "/bundled-packages.json", 404, "text/plain", false, false, kNotFoundBody},
      {"missing file", "GET", "/no-such-file.js", 404, "text/plain", true, false, kNotFoundBody},
      {"media without trailing slash is a file", "GET", "/media", 404, "text/plain", true, false, kNotFoundBody},
      {"unknown photo thumbnail", "GET", "/media/thumb/" + id, 404, "text/plain", true, true, kNotFoundBody},
      {"unknown photo preview", "GET", "/media/preview/" + id + "?v=2", 404, "text/plain", true, true, kNotFoundBody},
      {"third path part", "GET", "/media/thumb/" + id + "/x", 404, "text/plain", true, true, kNotFoundBody},
      {"empty id", "GET", "/media/thumb/", 404, "text/plain", true, true, kNotFoundBody},
      {"malformed id", "GET", "/media/thumb/not-an-id", 404, "text/plain", true, true, kNotFoundBody},
      {"capital id", "GET", "/media/thumb/0F8FAD5B-D9CB-469F-A165-70867728950E", 404, "text/plain", true, true,
       kNotFoundBody},
      {"unknown photo full rendition", "GET", "/media/full/" + id, 404, "text/plain", true, true, kNotFoundBody},
      {"unknown kind", "GET", "/media/original/" + id, 404, "text/plain", true, true, kNotFoundBody},
      {"no reference image set", "GET", std::string("/media/reference/") + kZeroID, 404, "text/plain", true, true,
       kNotFoundBody},
      {"HEAD on media", "HEAD", "/media/thumb/" + id, 404, "text/plain", true, true, ""},
      {"POST on media", "POST", "/media/thumb/" + id, 404, "text/plain", true, true, kNotFoundBody},
  };
}

}  // namespace ondalux::testing
