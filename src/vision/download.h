#pragma once
// Downloads of model pack archives: resumable, free-space checked, accepted only when the
// size and SHA-256 equal the release's.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/context.h"
#include "vision/disk.h"
#include "vision/https.h"

namespace ondalux::vision {

using common::Context;

/// Receives (bytes received, total bytes) at most every 250 ms, and always at the end.
using DownloadTick = std::function<void(int64_t received, int64_t total)>;

inline constexpr int64_t kMaxDownloadBytes = 8589934592;  // 8 GiB
inline constexpr int64_t kDownloadMargin = 134217728;     // 128 MiB

struct DownloadProgress;

/// What a download uses of the machine; tests substitute each part.
struct DownloadSystem {
  HttpsClient& HTTPS;
  const FreeSpace& Space;
  const common::Clock& Clock;  // paces the progress reports
};

/// libcurl with the system's certificates, statvfs and the system clock.
DownloadSystem systemDownloads();

/// The release entry of one downloadable pack archive.
struct DownloadSpec {
  std::string Filename;
  std::string SHA256;
  int64_t Bytes = 0;
  int64_t InstalledBytes = 0;

  /// The digest decodes to 32 bytes and both sizes lie in 1..8 GiB.
  bool valid() const;
  /// Whether ADDRESS is an https URL without user information or fragment ending in Filename.
  bool Matches(const std::string& address) const;
  /// The partial file in DIRECTORY: ".download-" + SHA256 + ".part".
  std::string file(const std::string& directory) const;
  /// The saved-download state, with the space SPACE reports free for DIRECTORY (or its
  /// parent while it does not exist); throws for an invalid entry or a partial file that is
  /// not ours.
  DownloadProgress Progress(const std::string& directory, const FreeSpace& space) const;
  /// Downloads (or resumes) ADDRESS into the partial file and verifies it; returns its path.
  /// A transport failure or cancellation keeps the partial file for the next attempt.
  std::string Download(const Context& ctx, const std::string& address, const std::string& directory,
                       const DownloadTick& tick, const DownloadSystem& system) const;

private:
  void fetch(const Context& ctx, const std::string& address, const std::string& directory,
             const DownloadProgress& progress, const DownloadTick& tick, const DownloadSystem& system) const;
  void checkDigest(const Context& ctx, const std::string& path) const;
};

struct DownloadProgress {
  DownloadSpec Spec;
  int64_t Received = 0;
  int64_t Required = 0;
  uint64_t Available = 0;
};

void to_json(nlohmann::ordered_json& j, const DownloadSpec& s);
void from_json(const nlohmann::json& j, DownloadSpec& s);
void to_json(nlohmann::ordered_json& j, const DownloadProgress& p);

/// Size of the file at PATH (0 when absent); "invalid saved model download" for anything but
/// a regular file of at most MAXIMUM bytes. A final symbolic link is not followed.
int64_t partialBytes(const std::string& path, int64_t maximum);

/// Receives (MiB received, MiB advertised or 0) at most every 250 ms.
using PlainProgress = std::function<void(int64_t receivedMiB, int64_t totalMiB)>;

/// The plain path for addresses without a release entry: no resumption and no release digest,
/// and no more than LIMIT bytes ("download exceeds 8 GiB"). Returns the path of a new
/// temporary ".download-*.zip" file in DIRECTORY.
std::string Download(const Context& ctx, const std::string& address, const std::string& directory,
                     const PlainProgress& progress, const DownloadSystem& system, int64_t limit = kMaxDownloadBytes);

/// The host (and port) of the model download server from the build settings; empty when the
/// build offers no downloads.
std::string DownloadHost();
/// The built-in release table (model id -> entry), from the build settings; empty when the
/// build names no download host.
const std::map<std::string, DownloadSpec>& Releases();
/// Parses a release table; throws "invalid model download metadata" on malformed text.
std::map<std::string, DownloadSpec> parseReleases(const std::string& json);
/// "https://HOST/models/FILENAME", or empty text when HOST is empty.
std::string DownloadAddress(const std::string& host, const DownloadSpec& spec);

}  // namespace ondalux::vision
