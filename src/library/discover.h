#pragma once
// Finding the photo files of a source on disk.

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/photos.h"
#include "common/context.h"
#include "common/time.h"

namespace ondalux::library {

inline constexpr size_t kMaxScanPhotos = 250000;
inline constexpr const char* kOutputLocation = "this is an Ondalux output location";
inline constexpr const char* kFolderUnavailable = "source folder is unavailable; locate it again";
inline constexpr const char* kNoLongerFolder = "source is no longer a folder";
inline constexpr const char* kScanTooLarge = "select a smaller root (maximum 250,000 images per scan)";
inline constexpr const char* kNotASource = "select a folder or a supported image";

/// Size and modification time of a found file, as the walk saw it.
struct FileStamp {
  int64_t Size = 0;
  common::UnixNanos Modified = 0;
};

struct Discovery {
  std::vector<std::string> Paths;  // in walk order
  std::vector<FileStamp> Stamps;   // one per path
  int64_t Skipped = 0;             // entries that could not be read; a scan is complete at 0
};

/// Turns PATH into a new, unsaved source: absolute, every link resolved, a folder or a supported
/// photo file. Throws the file system's error, or "select a folder or a supported image".
catalog::Root RecognizePath(const std::string& path);

/// The supported photo files of ROOT. A folder is walked in lexical order, leaving out hidden
/// entries, "node_modules", "__pycache__", links and OUTPUTS (export destinations); entries that
/// cannot be read are counted as skipped. A single-file source inside OUTPUTS is refused with
/// "this is an Ondalux output location" only when REFUSEOUTPUTFILE is set (a source being added,
/// not one already registered). Throws the context's error, the messages above, or the file
/// system's error for the source itself.
Discovery Discover(const common::Context& ctx, const catalog::Root& root, const std::vector<std::string>& outputs,
                   bool refuseOutputFile);

}  // namespace ondalux::library
