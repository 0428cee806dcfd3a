#pragma once
// Bringing photo files into the catalog and keeping it in step with the disk.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/exports.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "common/context.h"
#include "common/error.h"
#include "common/text.h"

namespace ondalux::library {

inline constexpr size_t kMaxAddPaths = 5000;
inline constexpr int kImportWorkers = 3;

inline constexpr const char* kTooManyPaths = "select a folder to import more than 5,000 files";
inline constexpr const char* kNothingSelected = "no folders or supported photos were selected";
inline constexpr const char* kNoSourceAvailable = "none of the selected sources is available";
inline constexpr const char* kInvalidSourceLocation = "invalid source location";
inline constexpr const char* kNotRegistered = "source is no longer registered";
inline constexpr const char* kSameType = "select the same type of source";
inline constexpr const char* kInvalidRecordedPath = "invalid recorded path";
inline constexpr const char* kInventoryUpdated = "Photo inventory updated";

/// The final detail of an import with FAILED failures, LAST the latest one's message:
/// "%d photos could not be read; last: %s".
std::string unreadDetail(int64_t failed, const std::string& last);

/// The follow-up of one photo that is "ready" after import handled it (new, re-read or
/// unchanged). Called from several worker threads at once; an error counts as that photo's
/// failure.
using ImportObserver = std::function<void(const common::Context&, const catalog::Photo&)>;

/// A follow-up step of import (indexing, automatic tagging), prepared once per job on the job's
/// thread, where it may set the detail and report progress. Returns the per-photo observer, or an
/// empty function when the step does not apply to this job; a SkippedStep leaves the step out,
/// any other error fails the job. Whatever the observer holds (a tagger) is released when the
/// import ends.
/// An import step that cannot run in this job: the photos are imported without it, the job
/// counts one failure and ends with this message as its detail.
class SkippedStep : public common::Error {
public:
  using common::Error::Error;
};

using ImportStep =
    std::function<ImportObserver(const common::Context&, catalog::Job&, const std::function<void()>& progress)>;

/// Scans ROOTS in order and records every photo found; fills JOB's counts and detail and calls
/// PROGRESS as it goes. Photos of a source are marked missing only after a scan that skipped
/// nothing. Single-file sources whose ids are in ADDED (being added now) are refused inside
/// export destinations; registered ones keep being scanned. WORKERS is the number of
/// preparation threads per source. Throws the context's error, "none of the selected sources
/// is available", or catalog errors.
void Import(const common::Context& ctx, catalog::PhotoStore& photos, catalog::ExportStore& exports, catalog::Job& job,
            const std::function<void()>& progress, const std::vector<catalog::Root>& roots,
            const ImportObserver& observer, const std::set<std::string>& added = {}, int workers = kImportWorkers);

/// Records the photo at PATH found through ROOT by scan SCANID. An unchanged photo (same size,
/// modification time, status "ready") is only touched; otherwise the file is read, hashed,
/// decoded and thumbnailed, and recorded as "ready" or "unreadable". Returns the record; throws
/// the context's error, "invalid source location" or catalog errors.
catalog::Photo importOne(const common::Context& ctx, catalog::PhotoStore& photos, const catalog::Root& root,
                         const std::string& path, const std::string& scanID);

/// Points the registered source ROOTID at NEWPATH after proving by digest that every photo of
/// it is there; all or nothing. Throws "source is no longer registered", "select the same type
/// of source", "invalid recorded path", "could not verify "REL" in the replacement source", the
/// context's error or catalog errors.
void Relink(const common::Context& ctx, catalog::PhotoStore& photos, const std::string& rootID,
            const std::string& newPath);

/// TEXT in double quotes with quotes, backslashes, control characters and bytes that are not
/// valid UTF-8 escaped.
inline std::string quoted(const std::string& text) { return common::quote(text); }

}  // namespace ondalux::library
