#pragma once
// Who may do what in browser mode. A pure function of the request's method, path, query and
// headers, the process's secrets and the time: no I/O, so tests and fuzzers call it directly.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondalux::shell::browser {

using Fields = std::vector<std::pair<std::string, std::string>>;

/// What the authorizer looks at. Header names compare without regard to case.
struct RequestHead {
  std::string Method;
  std::string Path;  // decoded, without the query
  Fields Params;     // decoded query fields, in order
  Fields Headers;
};

struct Secrets {
  std::string Token;  // the bearer token; also the key of media signatures
  int Port = 0;       // the Host header must name it
};

/// The routes, as far as access goes.
enum class Route {
  Page,     // the web root: the same bytes for everyone, no credentials
  Media,    // /media/...: the bearer token or a signature of the path
  Call,     // /rpc/...
  Events,   // /events
  Dialogs,  // /dialogs and /dialogs/ID
  Folders,  // /fs
};

Route routeOf(std::string_view path);

struct Verdict {
  int Status = 0;   // 0: allowed; else 401 or 403
  std::string Why;  // for a refusal, the answer's message
  bool allowed() const { return Status == 0; }
};

/// Host must be 127.0.0.1:PORT or localhost:PORT (403). Pages need nothing, except that a start
/// address with a wrong token is refused (401). Media need the bearer token or a valid
/// signature; every other route needs the bearer token (401), and a method other than GET or
/// HEAD there also needs "X-Ondalux-Call: 1" (403). NOW is in Unix seconds.
Verdict authorize(const RequestHead& req, const Secrets& secrets, int64_t now);

inline constexpr const char* kCallHeader = "X-Ondalux-Call";

/// A media signature may expire at most this many seconds ahead.
inline constexpr int64_t kMediaLifetime = 900;

/// HMAC-SHA256 under KEY of "media\n" PATH "\n" EXPIRES (decimal), as 64 lowercase hex digits.
std::string mediaSignature(std::string_view key, std::string_view path, int64_t expires);

/// The value of the one header NAME; empty when it is missing. FOUND counts its occurrences.
std::string headerValue(const Fields& headers, std::string_view name, int* found = nullptr);

}  // namespace ondalux::shell::browser
