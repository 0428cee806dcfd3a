/*
 * Fetches model archives over HTTPS by two routes. DownloadSpec::Download continues a partial file
 * named after the release digest and returns it only once size and SHA-256 match; the free
 * Download function streams into a new temporary file bounded by a size limit. On both, the HTTPS
 * client feeds a sink through begin and data, the sink refuses an answer by throwing, and the
 * caller must call end() after Get returns normally. After a failed transfer the first route keeps
 * the bytes it has, while the second deletes its file.
 */
#include "vision/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "common/sha256.h"
#include "common/build_settings.h"
#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/files.h"
#include "common/util.h"
#include "vision/disk.h"

namespace ondalux::vision {

using common::Error;

namespace {

constexpr const char* kBadMetadata = "invalid model download metadata";
constexpr const char* kBadSaved = "invalid saved model download";
constexpr const char* kUnexpectedEOF = "unexpected EOF";
constexpr std::chrono::milliseconds kReportInterval{250};
constexpr size_t kChunk = 262144;

// ---- Files --------------------------------------------------------------------------------

// A file being written, named PATH in its errors.
class File {
public:
  // Takes over the descriptor; the path serves only the error messages.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void write(const char* p, size_t n) {
    if (int err = common::writeAll(fd_.get(), std::string_view(p, n)))
      throw Error(common::osError("write", path_, err));
  }
  /// Flushes to stable storage and closes; the two failures are joined.
  void finish() {
    // The close is tried even after a failed sync, so the descriptor is given up in either case.
    std::vector<std::string> errors;
    if (::fsync(fd_.get()) != 0) errors.push_back(common::osError("sync", path_, errno));
    if (int err = fd_.close()) errors.push_back(common::osError("close", path_, err));
    if (!errors.empty()) throw Error(common::joinMessages(errors));
  }
  // For a file about to be deleted, where a close error no longer matters.
  void closeQuietly() { fd_.close(); }

private:
  common::FileDescriptor fd_;
  std::string path_;
};

/// Says when a progress report is due: on the first write, when forced, and otherwise at most
/// every 250 ms.
class Throttle {
public:
  explicit Throttle(const common::Clock& clock) : clock_(clock) {}
  bool due(bool force) {
    // The interval must be exceeded: 250 ms after the last report is still too early, 251 ms is
    // due.
    common::UnixMillis t = clock_.nowMillis();
    // A clock set backwards counts as time gone by, so that reports never stall.
    if (!force && last_ && t >= *last_ && t - *last_ <= kReportInterval.count()) return false;
    // Moves only when a report is due, so refused calls do not push the next report back.
    last_ = t;
    return true;
  }

private:
  const common::Clock& clock_;
  std::optional<common::UnixMillis> last_;
};

// The resumable path's sink: checks the answer before the partial file is touched.
class PartialSink : public BodySink {
public:
  // Progress, tick and clock are held by reference and must outlive the sink.
  PartialSink(const DownloadProgress& progress, std::string path, const DownloadTick& tick, const common::Clock& clock)
      : progress_(progress), path_(std::move(path)), tick_(tick), throttle_(clock) {}

  void begin(const ResponseHead& head) override {
    const DownloadSpec& s = progress_.Spec;
    // Sizes, ranges and the digest all refer to the archive's own bytes, which a compressed body
    // would not match.
    if (head.ContentEncoding && *head.ContentEncoding != "identity")
      throw Error("model server did not return the requested byte representation");
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (head.Status == 200) {
      // A 200 answer restarts from byte 0 and truncates the partial file, so the space of the
      // saved bytes counts as free again, and the whole archive has to fit.
      diskBudget(progress_.Available + static_cast<uint64_t>(progress_.Received),
                 static_cast<uint64_t>(s.Bytes + s.InstalledBytes + kDownloadMargin));
      offset_ = 0;
      flags |= O_TRUNC;
    } else if (head.Status == 206) {
      // With 1000 of 5000 bytes saved, the only accepted range is "bytes 1000-4999/5000"; any
      // other would leave a gap or an overlap in the file.
      std::string want = "bytes " + std::to_string(progress_.Received) + "-" + std::to_string(s.Bytes - 1) + "/" +
                         std::to_string(s.Bytes);
      // A 206 without saved bytes answers a range that was never requested.
      if (progress_.Received <= 0 || head.ContentRange != want)
        throw Error("model server returned an unexpected byte range");
      offset_ = progress_.Received;
      flags |= O_APPEND;
    } else {
      throw Error("model download unavailable (HTTP " + std::to_string(head.Status) + ")");
    }
    // A negative length means that none was given. Otherwise it must equal what is still to come,
    // 4000 in the example above.
    if (head.Length >= 0 && head.Length != s.Bytes - offset_)
      throw Error("model download size does not match the release");
    advertised_ = head.Length >= 0;
    // Opened only after all checks, because O_TRUNC would already destroy the saved bytes.
    // O_NOFOLLOW makes a symbolic link at this path an error.
    int fd = ::open(path_.c_str(), flags, 0600);
    if (fd < 0) throw Error(common::osError("open", path_, errno));
    file_.emplace(fd, path_);
    // Counts from the start of the archive, not of this answer, so ticks and the size limit
    // include the saved bytes.
    count_ = offset_;
  }

  void data(const char* bytes, size_t n) override {
    int64_t room = progress_.Spec.Bytes - count_;
    // With room for 100 bytes and 300 arriving, 100 are written and the rest leads to the error
    // below.
    size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(n)));
    if (take > 0) {
      file_->write(bytes, take);
      count_ += static_cast<int64_t>(take);
      // Forced on the last byte, so that completion is reported whatever the interval.
      if (tick_ && throttle_.due(count_ >= progress_.Spec.Bytes)) tick_(count_, progress_.Spec.Bytes);
    }
    if (take < n) {
      // More than the release holds: the file cannot be the archive.
      file_->closeQuietly();
      ::unlink(path_.c_str());
      // fetch still calls abandon() after this; whatever finish() then throws on the closed file
      // is swallowed there.
      throw Error("model server exceeded the advertised size");
    }
  }

  /// After the body ended cleanly.
  void end() {
    // Also covers a transfer that never reached begin(): the count is 0, a valid release has at
    // least one byte, and so file_ is not dereferenced below.
    if (count_ < progress_.Spec.Bytes) {
      abandon();
      throw Error(kUnexpectedEOF);
    }
    file_->finish();
  }

  /// After a failed transfer: what arrived stays for the next attempt.
  void abandon() {
    // Empty when the transfer failed before begin() opened the file, in which case earlier saved
    // bytes are untouched.
    if (!file_) return;
    try {
      // Errors are dropped so that the transfer's own error reaches the caller.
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

// Both letter cases pass; checkDigest lowers the text before comparing. Since the digest becomes
// part of a file name, this check also keeps path separators out of it.
bool hexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// ---- DownloadSpec ---------------------------------------------------------------------------

bool DownloadSpec::valid() const {
  // The upper bounds also keep the sums of sizes and margin far from overflowing int64_t.
  return hexDigest(SHA256) && Bytes >= 1 && Bytes <= kMaxDownloadBytes && InstalledBytes >= 1 &&
         InstalledBytes <= kMaxDownloadBytes;
}

bool DownloadSpec::Matches(const std::string& address) const {
  if (!valid()) return false;
  auto u = parseURL(address);
  if (!u || u->Scheme != "https" || u->Host.empty() || u->HasUser || u->HasFragment) return false;
  // Compares the whole last path segment, so "/models/a.zip" matches "a.zip" only, and a Filename
  // containing a slash matches nothing.
  auto slash = u->Path.find_last_of('/');
  std::string last = slash == std::string::npos ? u->Path : u->Path.substr(slash + 1);
  return last == Filename;
}

std::string DownloadSpec::file(const std::string& directory) const {
  // Naming by digest gives each release its own file, so bytes of two releases are never joined by
  // a resume.
  return directory + "/.download-" + SHA256 + ".part";
}

int64_t partialBytes(const std::string& path, int64_t maximum) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    throw Error(common::osError("lstat", path, errno));
  }
  // A file of exactly the maximum size is accepted: it is a full download still awaiting its
  // digest check.
  if (!S_ISREG(st.st_mode) || st.st_size > maximum) throw Error(kBadSaved);
  return st.st_size;
}

DownloadProgress DownloadSpec::Progress(const std::string& directory, const FreeSpace& space) const {
  if (!valid()) throw Error(kBadMetadata);
  DownloadProgress p;
  p.Spec = *this;
  p.Received = partialBytes(file(directory), Bytes);
  // Saved bytes already occupy the disk and are not asked for again. An archive of 1 GiB that
  // installs to 2 GiB, with 0.25 GiB saved, needs 2.75 GiB plus the margin of 0.125 GiB.
  p.Required = Bytes + InstalledBytes - p.Received + kDownloadMargin;
  struct stat st {};
  // statvfs needs an existing path, and the directory may not have been created yet when only the
  // state is asked for.
  std::string where = ::stat(directory.c_str(), &st) == 0 ? directory : common::parentDir(directory);
  p.Available = space.Available(where);
  return p;
}

std::string DownloadSpec::Download(const Context& ctx, const std::string& address, const std::string& directory,
                                   const DownloadTick& tick, const DownloadSystem& system) const {
  if (!Matches(address)) throw Error("invalid model download URL");
  common::makeDirs(directory, 0700);
  DownloadProgress progress = Progress(directory, system.Space);
  diskBudget(progress.Available, static_cast<uint64_t>(progress.Required));
  if (tick) tick(progress.Received, Bytes);
  // A partial file that is already complete skips the network and goes straight to the digest
  // check.
  if (progress.Received < Bytes) fetch(ctx, address, directory, progress, tick, system);
  std::string path = file(directory);
  // Hashes the file from its start, so bytes saved by earlier attempts are verified along with the
  // new ones.
  checkDigest(ctx, path);
  return path;
}

void DownloadSpec::fetch(const Context& ctx, const std::string& address, const std::string& directory,
                         const DownloadProgress& progress, const DownloadTick& tick,
                         const DownloadSystem& system) const {
  std::vector<std::string> headers = {"Accept-Encoding: identity"};
  // An open-ended range such as "bytes=1000-". A server that ignores it answers 200, and the sink
  // then starts over.
  if (progress.Received > 0) headers.push_back("Range: bytes=" + std::to_string(progress.Received) + "-");
  PartialSink sink(progress, file(directory), tick, system.Clock);
  try {
    system.HTTPS.Get(ctx, address, headers, sink);
  } catch (...) {
    sink.abandon();
    throw;
  }
  // Outside the try block because end() closes the file itself, also when it fails for missing
  // bytes.
  sink.end();
}

void DownloadSpec::checkDigest(const Context& ctx, const std::string& path) const {
  common::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) throw Error(common::osError("open", path, errno));
  common::Sha256 sha;
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  // One byte more than expected is enough to tell an overlong file, without reading all of it.
  const int64_t limit = Bytes + 1;
  while (total < limit) {
    // Checked before each read of at most 1 MiB; a cancellation here leaves the file for the next
    // attempt.
    ctx.check();
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, static_cast<int64_t>(buf.size())));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(common::osError("read", path, errno));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  if (int err = fd.close()) throw Error(common::osError("close", path, err));
  std::string digest = sha.hex();
  if (total == Bytes && digest == common::asciiLower(SHA256)) return;
  ::unlink(path.c_str());
  // The file has to be gone by now: left at full size, it would make the next Download skip the
  // fetch and fail here again.
  throw Error("model archive did not match its release checksum; download it again");
}

// ---- The plain path --------------------------------------------------------------------------

namespace {

// Owns its temporary file until end() hands the path over; on any other way out the destructor
// deletes it.
class PlainSink : public BodySink {
public:
  PlainSink(std::string directory, const PlainProgress& progress, const common::Clock& clock, int64_t limit)
      : directory_(std::move(directory)), progress_(progress), limit_(limit), throttle_(clock) {}
  ~PlainSink() override { discard(); }

  void begin(const ResponseHead& head) override {
    // An unknown length of -1 passes; data() then enforces the limit as bytes arrive.
    if (head.Status != 200 || head.Length > limit_)
      throw Error("download unavailable (HTTP " + std::to_string(head.Status) + ")");
    length_ = head.Length;
    std::string tmpl = directory_ + "/.download-XXXXXX.zip";
    // The 4 is the length of ".zip", which must stay behind the part that is replaced. The call
    // writes the chosen name into tmpl, so path_ is set from it afterwards.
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
      if (total_ > limit_) throw Error("download exceeds 8 GiB");
      file_->write(bytes, take);
      // Whole MiB, rounded down, and a total of 0 while the length is unknown. Nothing forces a
      // last report here, so the final figure may not be delivered.
      if (progress_ && throttle_.due(false)) progress_(total_ / 1048576, std::max<int64_t>(length_, 0) / 1048576);
      bytes += take;
      n -= take;
    }
  }

  std::string end() {
    // A length of -1 or 0 counts as not advertised, and the end of the body is then accepted as it
    // comes.
    if (length_ > 0 && total_ != length_) throw Error(kUnexpectedEOF);
    file_->finish();
    file_.reset();
    // Emptying path_ is what stops the destructor from deleting the finished file. If finish()
    // throws, path_ is still set and the file is removed.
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
  int64_t limit_;
  std::string path_;
  std::optional<File> file_;
  int64_t length_ = -1;
  int64_t total_ = 0;
  Throttle throttle_;
};

}  // namespace

std::string Download(const Context& ctx, const std::string& address, const std::string& directory,
                     const PlainProgress& progress, const DownloadSystem& system, int64_t limit) {
  auto u = parseURL(address);
  // Unlike Matches, this accepts a fragment and any file name.
  if (!u || u->Scheme != "https" || u->Host.empty() || u->HasUser)
    throw Error("this build has no HTTPS download for the selected model");
  common::makeDirs(directory, 0700);
  PlainSink sink(directory, progress, system.Clock, limit);
  // If this throws, unwinding destroys the sink and the temporary file with it.
  system.HTTPS.Get(ctx, address, {}, sink);
  return sink.end();
}

// ---- Release table -----------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const DownloadSpec& s) {
  j = nlohmann::ordered_json{
      {"filename", s.Filename}, {"sha256", s.SHA256}, {"bytes", s.Bytes}, {"installedBytes", s.InstalledBytes}};
}

void from_json(const nlohmann::json& j, DownloadSpec& s) {
  // A missing key or a wrong type throws a JSON exception, which parseReleases turns into its own
  // message. Ranges are not checked here but by valid() when the entry is used.
  s.Filename = j.at("filename").get<std::string>();
  s.SHA256 = j.at("sha256").get<std::string>();
  s.Bytes = j.at("bytes").get<int64_t>();
  s.InstalledBytes = j.at("installedBytes").get<int64_t>();
}

void to_json(nlohmann::ordered_json& j, const DownloadProgress& p) {
  to_json(j, p.Spec);
  j["received"] = p.Received;
  j["required"] = p.Required;
  j["available"] = p.Available;
}

std::map<std::string, DownloadSpec> parseReleases(const std::string& json) {
  std::map<std::string, DownloadSpec> out;
  // Blank text is an empty table, not an error.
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
  // Parsed once, on the first call. If parsing throws, the table stays uninitialised and the next
  // call tries again.
  static const std::map<std::string, DownloadSpec> table = [] {
    if (!*common::build::kDownloadHost) return std::map<std::string, DownloadSpec>();
    return parseReleases(common::build::kReleasesJSON);
  }();
  return table;
}

std::string DownloadHost() { return common::build::kDownloadHost; }

std::string DownloadAddress(const std::string& host, const DownloadSpec& spec) {
  if (host.empty()) return "";
  return "https://" + host + "/models/" + spec.Filename;
}

// The structure holds references, so the three system objects must outlive every copy of it.
DownloadSystem systemDownloads() { return {systemHttps(), systemFreeSpace(), common::systemClock()}; }

}  // namespace ondalux::vision
