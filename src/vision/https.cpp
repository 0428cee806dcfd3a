/*
 * Performs one HTTPS GET with libcurl and pushes the final response into a BodySink as it arrives.
 * Get runs each hop on a handle of its own; onBody feeds the bytes through a Transfer, which
 * announces the response head first, and onProgress polls for cancellation. An exception must not
 * unwind through libcurl's C code, so onBody parks it in the Transfer and Get rethrows it after
 * the transfer. Redirects return to Get, which compares their targets with the first address
 * through parseURL.
 */
#include "vision/https.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>

#include "common/error.h"
#include "common/util.h"

namespace ondalux::vision {

using common::Context;
using common::Error;

namespace {

constexpr const char* kBadRedirect = "unexpected download redirect";
constexpr const char* kUnexpectedEOF = "unexpected EOF";
// Applied through CURLOPT_TIMEOUT to a whole transfer, body included: 90 minutes for each hop, not
// for the chain.
constexpr std::chrono::seconds kRequestTimeout{5400};
constexpr int kMaxRequests = 5;

struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  BodySink* sink = nullptr;
  bool begun = false;
  std::exception_ptr failure;

  // Runs from the first body chunk, when the headers are complete, or from Get when there was no
  // body. begun is set before the sink is called, so a begin() that throws is not tried again.
  void start() {
    if (begun) return;
    begun = true;
    ResponseHead head;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.Status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.Length = length;
    curl_header* h = nullptr;
    // The value belongs to the handle and may not survive the next libcurl call, so it is copied
    // at once. An absent header leaves the optional empty.
    if (curl_easy_header(curl, "Content-Encoding", 0, CURLH_HEADER, -1, &h) == CURLHE_OK)
      head.ContentEncoding = h->value;
    if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) head.ContentRange = h->value;
    sink->begin(head);
  }
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onBody(char* bytes, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status)) {
      // Claiming the bytes as consumed lets the transfer end with CURLE_OK, which Get requires
      // before it looks at the redirect target.
      return n;  // a redirect's body is not ours
    }
    t->ctx->check();
    t->start();
    t->sink->data(bytes, n);
    return n;
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// libcurl calls this even while no data flows, so a stalled transfer can still be cancelled; 1
// makes it end with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->cancelled() ? 1 : 0;
}

std::string curlMessage(CURLcode code, const char* detail) {
  return *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

std::optional<URLParts> parseURL(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  URLParts p;
  // The URL parser reads "https:///x" as host "x"; an empty authority is no host at all.
  auto authority = address.find("://");
  bool emptyHost = authority != std::string::npos && address.compare(authority + 3, 1, "/") == 0;
  p.Scheme = common::asciiLower(part(CURLUPART_SCHEME).value_or(""));
  p.Host = emptyHost ? "" : common::asciiLower(part(CURLUPART_HOST).value_or(""));
  p.Port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  p.Path = part(CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  p.HasUser = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  p.HasFragment = part(CURLUPART_FRAGMENT).has_value();
  return p;
}

// Only redirect statuses are judged here; a 404, for instance, reaches the sink in head.Status.
void CurlHttps::Get(const Context& ctx, const std::string& address, const std::vector<std::string>& headers,
                    BodySink& sink) {
  auto first = parseURL(address);
  if (!first) throw Error("invalid download address");
  std::string url = address;
  // libcurl follows no redirect itself: each hop is checked against the first address here.
  for (int request = 1;; ++request) {
    ctx.check();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Error("cannot start a download");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // libcurl keeps the pointer without copying the list, so the owner must live until the
    // transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listOwner(list, curl_slist_free_all);
    char detail[CURL_ERROR_SIZE] = "";
    Transfer t;
    t.curl = curl.get();
    t.ctx = &ctx;
    t.sink = &sink;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // This also covers the first address, whose scheme is not compared above: an http URL fails in
    // curl_easy_perform.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(kRequestTimeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());

    CURLcode code = curl_easy_perform(c);
    // The sink's own error goes first, because libcurl would report it merely as a failed write.
    if (t.failure) std::rethrow_exception(t.failure);
    if (code == CURLE_ABORTED_BY_CALLBACK || ctx.cancelled()) throw common::Cancelled();

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && isRedirect(status)) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      auto target = next ? parseURL(next) : std::nullopt;
      // A redirect answering the fifth request is refused, as is one without a usable target. Host
      // and port are compared with the first address, not the previous hop.
      if (request >= kMaxRequests || !target || target->Scheme != "https" || target->HasUser ||
          target->Host != first->Host || target->Port != first->Port)
        throw Error(kBadRedirect);
      url = next;
      continue;
    }
    if (code == CURLE_PARTIAL_FILE) throw Error(kUnexpectedEOF);
    if (code != CURLE_OK) throw Error(curlMessage(code, detail));
    t.start();  // a response without a body still gets its say
    return;
  }
}

HttpsClient& systemHttps() {
  static CurlHttps https;
  return https;
}

}  // namespace ondalux::vision
