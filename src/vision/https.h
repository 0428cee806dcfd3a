#pragma once
// The transport of model downloads: one HTTPS GET under the download server's redirect policy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"

namespace ondalux::vision {

/// The parts of a URL as libcurl's parser reads them; scheme and host in lower case.
struct URLParts {
  std::string Scheme, Host, Port, Path;
  bool HasUser = false, HasFragment = false;
};

/// ADDRESS taken apart; nullopt when it is no URL. "https:///x" has an empty host.
std::optional<URLParts> parseURL(const std::string& address);

/// The status line and headers of the final response that matter to a download.
struct ResponseHead {
  long Status = 0;
  std::optional<std::string> ContentEncoding;
  std::optional<std::string> ContentRange;
  int64_t Length = -1;  // -1 when the response advertises none
};

/// Receives the final response: begin() once before any body byte, then data().
class BodySink {
public:
  virtual ~BodySink() = default;
  virtual void begin(const ResponseHead& head) = 0;
  virtual void data(const char* bytes, size_t n) = 0;
};

/// One GET at a time over HTTPS; tests substitute a scripted server.
class HttpsClient {
public:
  virtual ~HttpsClient() = default;
  /// GETs ADDRESS with the extra request HEADERS ("Name: value") and streams the final
  /// response into SINK; begin() is called even for a response without a body. Redirects are
  /// followed only to https on the same host and port, within 5 requests in all, else
  /// "unexpected download redirect". Throws "invalid download address", "unexpected EOF" for
  /// a body cut short, the transport's message for other failures, SINK's own errors as they
  /// are, and common::Cancelled when CTX is.
  virtual void Get(const common::Context& ctx, const std::string& address, const std::vector<std::string>& headers,
                   BodySink& sink) = 0;
};

/// HTTPS through libcurl.
class CurlHttps final : public HttpsClient {
public:
  /// Trusts the certificates in CAFILE instead of the system's when CAFILE is not empty.
  explicit CurlHttps(std::string caFile = "") : caFile_(std::move(caFile)) {}
  void Get(const common::Context& ctx, const std::string& address, const std::vector<std::string>& headers,
           BodySink& sink) override;

private:
  std::string caFile_;
};

/// libcurl trusting the system's certificates.
HttpsClient& systemHttps();

}  // namespace ondalux::vision
