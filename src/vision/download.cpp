#include "vision/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "common/build_settings.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "vision/disk.h"

namespace ondalux::vision {

using common::Error;

namespace {

constexpr const char* kBadMetadata = "invalid model download metadata";
constexpr const char* kBadSaved = "invalid saved model download";
constexpr const char* kBadRedirect = "unexpected download redirect";
constexpr const char* kUnexpectedEOF = "unexpected EOF";
constexpr long kRequestSeconds = 5400;
constexpr int kMaxRequests = 5;
constexpr auto kReportInterval = std::chrono::milliseconds(250);
constexpr size_t kChunk = 262144;

std::mutex testMu;
std::string trustedCA;        // testMu
int64_t plainLimit = 0;       // testMu; 0 = kMaxDownloadBytes

int64_t plainDownloadLimit() {
  std::lock_guard lock(testMu);
  return plainLimit > 0 ? plainLimit : kMaxDownloadBytes;
}

// ---- URLs -------------------------------------------------------------------------------

struct URLParts {
  std::string scheme, host, port, path;
  bool hasUser = false, hasFragment = false;
};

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
  p.scheme = common::asciiLower(part(CURLUPART_SCHEME).value_or(""));
  p.host = emptyHost ? "" : common::asciiLower(part(CURLUPART_HOST).value_or(""));
  p.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  p.path = part(CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  p.hasUser = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  p.hasFragment = part(CURLUPART_FRAGMENT).has_value();
  return p;
}

// ---- One GET with our own redirect policy --------------------------------------------------

struct ResponseHead {
  long status = 0;
  std::optional<std::string> contentEncoding;
  std::optional<std::string> contentRange;
  int64_t length = -1;  // -1 when the response advertises none
};

/// Receives the final response: begin() once before any body byte, then data().
class BodySink {
public:
  virtual ~BodySink() = default;
  virtual void begin(const ResponseHead& head) = 0;
  virtual void data(const char* bytes, size_t n) = 0;
};

struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  BodySink* sink = nullptr;
  bool begun = false;
  std::exception_ptr failure;

  void start() {
    if (begun) return;
    begun = true;
    ResponseHead head;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.length = length;
    curl_header* h = nullptr;
    if (curl_easy_header(curl, "Content-Encoding", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) head.contentEncoding = h->value;
    if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) head.contentRange = h->value;
    sink->begin(head);
  }
};

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

size_t onBody(char* bytes, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status)) {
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->cancelled() ? 1 : 0;
}

std::string curlMessage(CURLcode code, const char* detail) {
  return *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

/// GETs ADDRESS with HEADERS and streams the final response into SINK. Throws transport
/// errors, the sink's own errors and common::Cancelled.
void httpsGet(const Context& ctx, const std::string& address, const std::vector<std::string>& headers, BodySink& sink) {
  auto first = parseURL(address);
  if (!first) throw Error("invalid download address");
  std::string url = address;
  std::string ca;
  {
    std::lock_guard lock(testMu);
    ca = trustedCA;
  }
  for (int request = 1;; ++request) {
    ctx.check();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Error("cannot start a download");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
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
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

    CURLcode code = curl_easy_perform(c);
    if (t.failure) std::rethrow_exception(t.failure);
    if (code == CURLE_ABORTED_BY_CALLBACK || ctx.cancelled()) throw common::Cancelled();

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && isRedirect(status)) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      auto target = next ? parseURL(next) : std::nullopt;
      if (request >= kMaxRequests || !target || target->scheme != "https" || target->hasUser ||
          target->host != first->host || target->port != first->port)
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

// ---- Files --------------------------------------------------------------------------------

class File {
public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw Error(common::osError("write", path_, errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  /// Flushes to stable storage and closes; the two failures are joined.
  void finish() {
    std::vector<std::string> errors;
    if (::fsync(fd_) != 0) errors.push_back(common::osError("sync", path_, errno));
    if (::close(fd_) != 0) errors.push_back(common::osError("close", path_, errno));
    fd_ = -1;
    if (!errors.empty()) throw Error(common::joinMessages(errors));
  }
  void closeQuietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
  std::string path_;
};

/// Calls TICK with (count, total) on the first write, when the count reaches the total, and
/// otherwise at most every 250 ms.
class Throttle {
public:
  bool due(bool force) {
    auto t = std::chrono::steady_clock::now();
    if (!force && last_ && t - *last_ <= kReportInterval) return false;
    last_ = t;
    return true;
  }

private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The resumable path's sink: checks the answer before the partial file is touched.
class PartialSink : public BodySink {
public:
  PartialSink(const DownloadProgress& progress, std::string path, const DownloadTick& tick)
      : progress_(progress), path_(std::move(path)), tick_(tick) {}

  void begin(const ResponseHead& head) override {
    const DownloadSpec& s = progress_.spec;
    if (head.contentEncoding && *head.contentEncoding != "identity")
      throw Error("model server did not return the requested byte representation");
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (head.status == 200) {
      diskBudget(progress_.Available + static_cast<uint64_t>(progress_.Received),
                 static_cast<uint64_t>(s.Bytes + s.InstalledBytes + kDownloadMargin));
      offset_ = 0;
      flags |= O_TRUNC;
    } else if (head.status == 206) {
      std::string want = "bytes " + std::to_string(progress_.Received) + "-" + std::to_string(s.Bytes - 1) + "/" +
                         std::to_string(s.Bytes);
      if (progress_.Received <= 0 || head.contentRange != want)
        throw Error("model server returned an unexpected byte range");
      offset_ = progress_.Received;
      flags |= O_APPEND;
    } else {
      throw Error("model download unavailable (HTTP " + std::to_string(head.status) + ")");
    }
    if (head.length >= 0 && head.length != s.Bytes - offset_)
      throw Error("model download size does not match the release");
    advertised_ = head.length >= 0;
    int fd = ::open(path_.c_str(), flags, 0600);
    if (fd < 0) throw Error(common::osError("open", path_, errno));
    file_.emplace(fd, path_);
    count_ = offset_;
  }

  void data(const char* bytes, size_t n) override {
    int64_t room = progress_.spec.Bytes - count_;
    size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(n)));
    if (take > 0) {
      file_->write(bytes, take);
      count_ += static_cast<int64_t>(take);
      if (tick_ && throttle_.due(count_ >= progress_.spec.Bytes)) tick_(count_, progress_.spec.Bytes);
    }
    if (take < n) {
      // More than the release holds: the file cannot be the archive.
      file_->closeQuietly();
      ::unlink(path_.c_str());
      throw Error("model server exceeded the advertised size");
    }
  }

  /// After the body ended cleanly.
  void end() {
    if (count_ < progress_.spec.Bytes) {
      abandon();
      throw Error(kUnexpectedEOF);
    }
    file_->finish();
  }

  /// After a failed transfer: what arrived stays for the next attempt.
  void abandon() {
    if (!file_) return;
    try {
      file_->finish();
    } catch (...) {
    }
  }

private:
  const DownloadProgress& progress_;
  std::string path_;
  const DownloadTick& tick_;
  std::optional<File> file_;
  int64_t offset_ = 0;
  int64_t count_ = 0;
  bool advertised_ = false;
  Throttle throttle_;
};

bool hexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// ---- DownloadSpec ---------------------------------------------------------------------------

bool DownloadSpec::valid() const {
  return hexDigest(SHA256) && Bytes >= 1 && Bytes <= kMaxDownloadBytes && InstalledBytes >= 1 &&
         InstalledBytes <= kMaxDownloadBytes;
}

bool DownloadSpec::Matches(const std::string& address) const {
  if (!valid()) return false;
  auto u = parseURL(address);
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUser || u->hasFragment) return false;
  auto slash = u->path.find_last_of('/');
  std::string last = slash == std::string::npos ? u->path : u->path.substr(slash + 1);
  return last == Filename;
}

std::string DownloadSpec::file(const std::string& directory) const {
  return directory + "/.download-" + SHA256 + ".part";
}

int64_t partialBytes(const std::string& path, int64_t maximum) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    throw Error(common::osError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > maximum) throw Error(kBadSaved);
  return st.st_size;
}

DownloadProgress DownloadSpec::Progress(const std::string& directory) const {
  if (!valid()) throw Error(kBadMetadata);
  DownloadProgress p;
  p.spec = *this;
  p.Received = partialBytes(file(directory), Bytes);
  p.Required = Bytes + InstalledBytes - p.Received + kDownloadMargin;
  struct stat st {};
  std::string where = ::stat(directory.c_str(), &st) == 0 ? directory : common::parentDir(directory);
  p.Available = availableBytes(where);
  return p;
}

std::string DownloadSpec::Download(const Context& ctx, const std::string& address, const std::string& directory,
                                   const DownloadTick& tick) const {
  if (!Matches(address)) throw Error("invalid model download URL");
  common::makeDirs(directory, 0700);
  DownloadProgress progress = Progress(directory);
  diskBudget(progress.Available, static_cast<uint64_t>(progress.Required));
  if (tick) tick(progress.Received, Bytes);
  if (progress.Received < Bytes) fetch(ctx, address, directory, progress, tick);
  std::string path = file(directory);
  checkDigest(ctx, path);
  return path;
}

void DownloadSpec::fetch(const Context& ctx, const std::string& address, const std::string& directory,
                         const DownloadProgress& progress, const DownloadTick& tick) const {
  std::vector<std::string> headers = {"Accept-Encoding: identity"};
  if (progress.Received > 0) headers.push_back("Range: bytes=" + std::to_string(progress.Received) + "-");
  PartialSink sink(progress, file(directory), tick);
  try {
    httpsGet(ctx, address, headers, sink);
  } catch (...) {
    sink.abandon();
    throw;
  }
  sink.end();
}

void DownloadSpec::checkDigest(const Context& ctx, const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Error(common::osError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  const int64_t limit = Bytes + 1;
  try {
    while (total < limit) {
      ctx.check();
      size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, static_cast<int64_t>(buf.size())));
      ssize_t n = ::read(fd, buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(common::osError("read", path, errno));
      }
      if (n == 0) break;
      EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
      total += n;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw Error(common::osError("close", path, errno));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  std::string digest = common::hex(std::span<const uint8_t>(out, len));
  if (total == Bytes && digest == common::asciiLower(SHA256)) return;
  ::unlink(path.c_str());
  throw Error("model archive did not match its release checksum; download it again");
}

// ---- The plain path --------------------------------------------------------------------------

namespace {

class PlainSink : public BodySink {
public:
  PlainSink(std::string directory, const PlainProgress& progress) : directory_(std::move(directory)), progress_(progress) {}
  ~PlainSink() override { discard(); }

  void begin(const ResponseHead& head) override {
    if (head.status != 200 || head.length > plainDownloadLimit())
      throw Error("download unavailable (HTTP " + std::to_string(head.status) + ")");
    length_ = head.length;
    std::string tmpl = directory_ + "/.download-XXXXXX.zip";
    int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
    if (fd < 0) throw Error(common::osError("create", directory_, errno));
    ::fchmod(fd, 0600);
    path_ = tmpl;
    file_.emplace(fd, path_);
  }

  void data(const char* bytes, size_t n) override {
    // Hand the body on in chunks of at most kChunk bytes, counting before writing.
    while (n > 0) {
      size_t take = std::min(n, kChunk);
      total_ += static_cast<int64_t>(take);
      if (total_ > plainDownloadLimit()) throw Error("download exceeds 8 GiB");
      file_->write(bytes, take);
      if (progress_ && throttle_.due(false)) progress_(total_ / 1048576, std::max<int64_t>(length_, 0) / 1048576);
      bytes += take;
      n -= take;
    }
  }

  std::string end() {
    if (length_ > 0 && total_ != length_) throw Error(kUnexpectedEOF);
    file_->finish();
    file_.reset();
    return std::exchange(path_, std::string());
  }

  void discard() {
    file_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

private:
  std::string directory_;
  const PlainProgress& progress_;
  std::string path_;
  std::optional<File> file_;
  int64_t length_ = -1;
  int64_t total_ = 0;
  Throttle throttle_;
};

}  // namespace

std::string Download(const Context& ctx, const std::string& address, const std::string& directory,
                     const PlainProgress& progress) {
  auto u = parseURL(address);
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUser)
    throw Error("this build has no HTTPS download for the selected model");
  common::makeDirs(directory, 0700);
  PlainSink sink(directory, progress);
  httpsGet(ctx, address, {}, sink);
  return sink.end();
}

// ---- Release table -----------------------------------------------------------------------------

void to_json(nlohmann::json& j, const DownloadSpec& s) {
  j = nlohmann::json{{"filename", s.Filename}, {"sha256", s.SHA256}, {"bytes", s.Bytes}, {"installedBytes", s.InstalledBytes}};
}

void from_json(const nlohmann::json& j, DownloadSpec& s) {
  s.Filename = j.at("filename").get<std::string>();
  s.SHA256 = j.at("sha256").get<std::string>();
  s.Bytes = j.at("bytes").get<int64_t>();
  s.InstalledBytes = j.at("installedBytes").get<int64_t>();
}

void to_json(nlohmann::json& j, const DownloadProgress& p) {
  to_json(j, p.spec);
  j["received"] = p.Received;
  j["required"] = p.Required;
  j["available"] = p.Available;
}

std::map<std::string, DownloadSpec> parseReleases(const std::string& json) {
  std::map<std::string, DownloadSpec> out;
  if (common::trimSpace(json).empty()) return out;
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) throw Error(kBadMetadata);
    for (const auto& [model, entry] : doc.items()) out[model] = entry.get<DownloadSpec>();
  } catch (const nlohmann::json::exception&) {
    throw Error(kBadMetadata);
  }
  return out;
}

const std::map<std::string, DownloadSpec>& Releases() {
  static const std::map<std::string, DownloadSpec> table = [] {
    if (!*common::build::kDownloadHost) return std::map<std::string, DownloadSpec>();
    return parseReleases(common::build::kReleasesJSON);
  }();
  return table;
}

std::string DownloadAddress(const DownloadSpec& spec) {
  if (!*common::build::kDownloadHost) return "";
  return std::string("https://") + common::build::kDownloadHost + "/models/" + spec.Filename;
}

namespace testing {
void setTrustedCAFile(const std::string& path) {
  std::lock_guard lock(testMu);
  trustedCA = path;
}
void setPlainDownloadLimit(int64_t bytes) {
  std::lock_guard lock(testMu);
  plainLimit = bytes;
}
}  // namespace testing

}  // namespace ondalux::vision
