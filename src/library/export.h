#pragma once
// Copying a selection of photos into a new folder of verified copies, optionally one subfolder
// per category, without ever replacing a file.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/filters.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "catalog/exports.h"
#include "catalog/filters.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "common/context.h"

namespace ondalux::library {

inline constexpr const char* kExportFolder = "Ondalux Export";
inline constexpr const char* kChooseExistingFolder = "choose an existing folder";
inline constexpr const char* kPreviewFirst = "preview the export first";
inline constexpr const char* kNoReadableOriginals = "no readable originals in this selection";
inline constexpr const char* kDestinationInsideOriginals =
    "choose a destination outside the selected original locations";
inline constexpr const char* kExportFolderGone = "export folder is no longer available";
inline constexpr const char* kCannotCreateFolder = "could not create a new %s folder: %s";
inline constexpr const char* kDestinationUnavailable = "export destination is unavailable";
inline constexpr const char* kSourceChanged = "source changed after preview";
inline constexpr const char* kNotPortableFolder = "category is not a portable folder name";
inline constexpr const char* kSubfolderUnavailable = "export subfolder %s is unavailable";
inline constexpr const char* kCopiesFailed = "%d of %d copies failed. %s";
inline constexpr const char* kCopiesReady = "Copies ready in ";
inline constexpr const char* kRescanBeforeExport = "original changed; rescan it before export";
inline constexpr const char* kChangedDuringCopy = "original changed during copy";
inline constexpr const char* kNoHardLinks =
    "could not publish the verified copy (destination must support same-folder hard links)";
inline constexpr const char* kTooManyConflicts = "too many conflicting files";

/// What the page is shown before copying.
struct ExportPreview {
  std::string Destination;  // the export folder
  int64_t Total = 0;        // photos that will be copied
  int64_t Skipped = 0;      // selected photos that cannot be copied
  int64_t Bytes = 0;
  std::map<std::string, int64_t> Folders;  // subfolder -> photos; "." without grouping
};

void to_json(nlohmann::ordered_json& j, const ExportPreview& preview);

/// Hard-links FROM to TO inside the folder DIR; returns 0 or the errno. The file system's
/// linkat unless a test stands in for a file system without hard links.
using LinkFile = std::function<int(int dir, const char* from, const char* to)>;
int systemLink(int dir, const char* from, const char* to);

/// A previewed export waiting to be copied: the rows as read at preview time.
struct PreparedExport {
  std::string Folder;  // the chosen parent folder, resolved
  bool Group = false;
  std::vector<catalog::Photo> rows;

  /// Folder joined with the export folder's name.
  std::string directory() const;
  /// The job's target record.
  nlohmann::ordered_json target() const { return {{"Folder", Folder}, {"Group", Group}}; }
  /// The copy job's work: creates or reuses the registered export folder, then copies each row
  /// into its subfolder. Failures of single photos are counted and summed up in the error it
  /// throws at the end; problems of the destination stop it at once.
  void Run(const common::Context& ctx, catalog::ExportStore& exports, catalog::PhotoStore& photos, catalog::Job& job,
           const std::function<void()>& progress, const LinkFile& link = systemLink) const;
};

/// An export request. Folder must already be resolved (RecognizePath).
struct Export {
  std::string Folder;
  catalog::Filter Filter;
  std::optional<std::vector<std::string>> IDs;  // absent: every photo the filter selects
  bool Group = false;

  /// Reads the selection and keeps the photos that can be copied.
  std::pair<PreparedExport, ExportPreview> Prepare(const common::Context& ctx, catalog::PageStore& pages) const;
};

/// The subfolder a photo goes to: its category's name with grouping, else ".".
std::string exportSubfolder(const catalog::Photo& photo, bool group);

/// The file name a copy is published under before any collision suffix: the photo's name when
/// portable, otherwise its id and lower-cased extension.
std::string exportName(const catalog::Photo& photo);

/// Copies the photo's file into the folder SUBFOLDER (an open directory) and publishes it under
/// exportName, or the first free "stem_N.ext"; an identical file already there counts as done.
void copyPhoto(const common::Context& ctx, int subfolder, const catalog::Photo& photo,
               const LinkFile& link = systemLink);

}  // namespace ondalux::library
