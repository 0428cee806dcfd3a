#pragma once
// Categorisation runs: the preview of a selection, and the run that brings every chosen photo
// file into the catalog, embeds it and assigns it to the nearest category rule.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "catalog/runs.h"
#include "catalog/embeddings.h"
#include "catalog/exports.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "catalog/runs.h"
#include "common/context.h"
#include "media/image.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {

inline constexpr size_t kMaxRunItems = 250000;
inline constexpr size_t kPreviewNames = 32;

inline constexpr const char* kTooManyRunPhotos = "select 250,000 or fewer photos per run";
inline constexpr const char* kSourceUnavailable = "The selected source was forgotten, relinked, or is unavailable.";
inline constexpr const char* kChangedSincePreview = "original changed; preview the source again";
inline constexpr const char* kInvalidEmbeddingSize = "invalid embedding size";
inline constexpr const char* kUnexpectedEmbeddingSize = "unexpected embedding size";
inline constexpr const char* kRunFinished = "Categorization finished";
inline constexpr const char* kRunFinishedWithIssues = "Categorization finished with issues";

/// The category rules a run compares photos with, in display order, built for ENCODER's space.
using RuleSource = std::function<std::vector<vision::Rule>(const common::Context&, vision::Encoder&)>;

/// What a preview tells the user about a selection.
struct RunPreview {
  std::string ID;
  int64_t Total = 0;
  int64_t Indexed = 0;
  int64_t Unavailable = 0;
  std::string Model;
  int RuleCount = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> Filenames;
};

void to_json(nlohmann::ordered_json& j, const RunPreview& p);

/// A previewed selection, ready to be recorded as a run.
struct RunPlan {
  catalog::RunSpec Spec;
  RunPreview Preview;
  std::vector<catalog::RunItem> Items;  // in byte order of their paths, numbered from 1
};

/// Lists the files of SPEC's roots and of the albums ALBUMIDS (in that order), leaving out
/// export folders and repeated paths, and counts which are already indexed in SPEC.Space and
/// which cannot be examined now. Roots that yield nothing are dropped from the plan's spec.
/// Throws kTooManyRunPhotos, the context's error or catalog errors.
RunPlan PreviewRun(const common::Context& ctx, catalog::ExportStore& exports, catalog::RunStore& runs,
                   const std::vector<std::string>& albumIDs, catalog::RunSpec spec);

/// One item after preparation, on its way to the encoder.
struct PreparedItem {
  catalog::RunItem Item;
  catalog::RunResult Result;
  std::optional<media::Image> Image;
  std::string Raw;            // the stored vector blob, when it is reused
  std::vector<float> Vector;  // the encoder\'s output, when a worker already ran it
  std::string VectorError;    // why the worker\'s encoder run failed
  std::exception_ptr Err;     // a failure that ends the whole run
};

/// Prepares ITEM of the run in SPACE: finds its record and its links to the usable ROOTS (by
/// id), and reads, hashes, decodes and thumbnails the file only as far as its state needs.
/// Per-photo problems become the outcome; never writes to the catalog.
PreparedItem prepareRunItem(const common::Context& ctx, catalog::PhotoStore& photos,
                            catalog::EmbeddingStore& embeddings, const std::string& space,
                            const std::map<std::string, catalog::Root>& roots, const catalog::RunItem& item);

/// Runs ENCODER's image operation on a prepared item's decoded photo, on the worker: the
/// resize to the network's input runs in parallel while the network itself stays serialised by
/// the encoder. Frees the decoded photo. Throws only the context's error.
void embedPrepared(const common::Context& ctx, vision::Encoder& encoder, PreparedItem& prepared);

/// Gives a prepared item without an outcome its vector and its outcome against RULES. Throws
/// only the context's error.
void encodeRunItem(const common::Context& ctx, vision::Encoder& encoder, const std::vector<vision::Rule>& rules,
                   PreparedItem& prepared);

/// Runs the pending items of the run JOB.ID: WORKERS threads prepare (and embed) photos while
/// this thread decides and records each outcome. Keeps JOB's counts and detail and calls PROGRESS.
/// Throws the context's error, kModelOrRulesChanged, the rules' errors or catalog errors;
/// everything recorded before stays.
void RunCategorize(const common::Context& ctx, catalog::RunStore& runs, catalog::EmbeddingStore& embeddings,
                   catalog::PhotoStore& photos, catalog::JobStore& jobs, const RuleSource& rules,
                   vision::Encoder& encoder, catalog::Job& job, const std::function<void()>& progress);

/// Display names of PATHS: the base name, or "parent/base" where base names repeat.
std::vector<std::string> previewNames(const std::vector<std::string>& paths);

}  // namespace ondalux::library
