/*
 * Decides whether an HTTP request may go on, and gives the status and text to refuse it with. The
 * Host header is checked first, then the path picks a route. Pages need no token, except that a
 * start address naming one must name the right one. Media takes the bearer token or a signed
 * address, and the other routes take only the bearer token. The token is also the key of the media
 * signatures, so addresses signed under another token do not match.
 */
#include "shell/browser/authorize.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "common/util.h"

namespace ondalux::shell::browser {

namespace {

bool sameSecret(std::string_view given, std::string_view secret) {
  // An empty secret matches nothing, which also covers the empty string that mediaSignature()
  // returns on failure. CRYPTO_memcmp() takes the same time wherever the bytes differ.
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

bool under(std::string_view path, std::string_view folder) {
  // The index is in range because a path that starts with the folder and is not equal to it is
  // longer. "/rpc/x" is under "/rpc", "/rpcx" is not.
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// The one value of query field NAME, or nothing when it is missing or repeated.
const std::string* onlyParam(const Fields& params, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : params) {
    if (k != name) continue;
    if (found) return nullptr;
    found = &v;
  }
  return found;
}

bool hostAllowed(const Fields& headers, int port) {
  int count = 0;
  std::string host = common::asciiLower(headerValue(headers, "Host", &count));
  std::string p = ":" + std::to_string(port);
  // The port must be spelled out, and a repeated Host header is refused.
  return count == 1 && (host == "127.0.0.1" + p || host == "localhost" + p);
}

bool bearerMatches(const Fields& headers, const std::string& token) {
  int count = 0;
  std::string auth = headerValue(headers, "Authorization", &count);
  constexpr std::string_view scheme = "Bearer ";
  return count == 1 && auth.starts_with(scheme) && sameSecret(std::string_view(auth).substr(scheme.size()), token);
}

bool signatureMatches(const RequestHead& req, const std::string& token, int64_t now) {
  const std::string* exp = onlyParam(req.Params, "exp");
  const std::string* sig = onlyParam(req.Params, "sig");
  // At most 12 characters keep the number far inside the range of int64_t.
  if (!exp || !sig || exp->empty() || exp->size() > 12) return false;
  int64_t expires = 0;
  auto [end, ec] = std::from_chars(exp->data(), exp->data() + exp->size(), expires);
  if (ec != std::errc() || end != exp->data() + exp->size() || (*exp)[0] == '-' || (*exp)[0] == '+') return false;
  // Both ends are bounded: with now at 1000, expiry times from 1000 to 1000 + kMediaLifetime pass.
  if (expires < now || expires > now + kMediaLifetime) return false;
  return sameSecret(*sig, mediaSignature(token, req.Path, expires));
}

}  // namespace

// A repeated header gives an empty value like a missing one; the count in found tells them apart.
std::string headerValue(const Fields& headers, std::string_view name, int* found) {
  std::string lower = common::asciiLower(name);
  std::string value;
  int count = 0;
  for (const auto& [k, v] : headers) {
    if (common::asciiLower(k) != lower) continue;
    if (count++ == 0) value = v;
  }
  if (found) *found = count;
  return count == 1 ? value : std::string();
}

Route routeOf(std::string_view path) {
  if (path.starts_with("/media/")) return Route::Media;
  if (under(path, "/rpc")) return Route::Call;
  if (path == "/events") return Route::Events;
  if (under(path, "/dialogs")) return Route::Dialogs;
  if (path == "/fs") return Route::Folders;
  return Route::Page;
}

// Signs the path and expiry time together, so changing either one calls for a new signature.
std::string mediaSignature(std::string_view key, std::string_view path, int64_t expires) {
  std::string message = "media\n";
  message.append(path);
  message += '\n';
  message += std::to_string(expires);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len))
    return std::string();
  return common::hex(std::span<const uint8_t>(md, len));
}

Verdict authorize(const RequestHead& req, const Secrets& secrets, int64_t now) {
  if (!hostAllowed(req.Headers, secrets.Port)) return {403, "403 forbidden"};
  Route route = routeOf(req.Path);
  if (route == Route::Page) {
    // The start address names the token; an address of an earlier run is refused, not served.
    bool hasToken = false;
    for (const auto& [k, _] : req.Params) hasToken = hasToken || k == "token";
    if (req.Path == "/" && hasToken) {
      // A repeated token field gives nullptr here and is refused.
      const std::string* token = onlyParam(req.Params, "token");
      if (!token || !sameSecret(*token, secrets.Token)) return {401, "401 unauthorized"};
    }
    return {};
  }
  bool bearer = bearerMatches(req.Headers, secrets.Token);
  if (route == Route::Media) {
    if (bearer || signatureMatches(req, secrets.Token, now)) return {};
    return {401, "401 unauthorized"};
  }
  if (!bearer) return {401, "401 unauthorized"};
  // A web page of another origin cannot send a custom header without the browser asking the server
  // first.
  if (req.Method != "GET" && req.Method != "HEAD" && headerValue(req.Headers, kCallHeader) != "1")
    return {403, std::string("calls need the ") + kCallHeader + " header"};
  return {};
}

}  // namespace ondalux::shell::browser
