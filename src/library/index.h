#pragma once
// The semantic index: one embedding per photo in the active space, and the automatic category
// that the rules give it.

#include <functional>
#include <vector>

#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "catalog/collections.h"
#include "catalog/embeddings.h"
#include "catalog/jobs.h"
#include "common/context.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {

inline constexpr const char* kIndexUpToDate = "Semantic index is up to date";
inline constexpr const char* kIndexingPhotos = "Indexing photos";

/// Indexes PHOTO in ENCODER's space: reuses its stored vector or reads, verifies and encodes its
/// original and stores the vector; then clears its analysis failure and, unless it is assigned
/// by hand, assigns it to the nearest of RULES (none when no rule matches). A failure to get a
/// vector is recorded as the photo's analysis failure and thrown; a cancelled CTX throws
/// common::Cancelled without recording; catalog errors pass through. Safe from several threads.
void Analyze(const common::Context& ctx, catalog::EmbeddingStore& embeddings, catalog::CollectionStore& assignments,
             vision::Encoder& encoder, const std::vector<vision::Rule>& rules, const catalog::Photo& photo);

/// How many photos Reindex reads and decodes while the encoder runs: the usable processors, at
/// most four (each holds one full decoded photo).
int indexWorkers();

/// Analyzes every ready photo. Photos with a stored vector are only re-assigned, in large
/// batches; the others are read and decoded by WORKERS threads that overlap the encoder's runs.
/// Fills JOB's counts and detail (kIndexingPhotos, then "NAME: message" once a photo failed)
/// and calls PROGRESS; ends with kIndexUpToDate when nothing failed. Throws common::Cancelled
/// (completed photos stay indexed) or catalog errors.
void Reindex(const common::Context& ctx, catalog::EmbeddingStore& embeddings, catalog::CollectionStore& assignments,
             vision::Encoder& encoder, const std::vector<vision::Rule>& rules, catalog::Job& job,
             const std::function<void()>& progress, int workers = indexWorkers());

}  // namespace ondalux::library
