#include "library/index.h"

#include <algorithm>
#include <future>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "catalog/embeddings.h"
#include "common/error.h"
#include "common/parallel.h"
#include "common/pipeline.h"
#include "common/util.h"
#include "library/original.h"

namespace ondalux::library {

namespace {

using catalog::Photo;
using common::Error;

constexpr const char* kInvalidSize = "invalid embedding size";
// Stored vectors read per catalog query while re-assigning.
constexpr int kBatch = 2048;
// Changed assignments written per transaction.
constexpr size_t kChangesPerWrite = 16384;

// Records MESSAGE as the photo's analysis failure and throws it (joined with a failure of the
// write); a cancelled job throws the cancellation instead.
[[noreturn]] void recordFailure(const common::Context& ctx, catalog::EmbeddingStore& embeddings, const Photo& photo,
                                const std::string& space, const std::string& message) {
  ctx.check();
  try {
    embeddings.SetAnalysisFailure(ctx, photo.ID, space, message);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(common::joinMessages({message, e.what()}));
  }
  throw Error(message);
}

// The assignment RULES give a photo with the unit vector UNIT; a photo whose assignment already is
// that one is written again only to clear a recorded failure.
catalog::Analysis decide(const catalog::IndexEntry& entry, std::span<const float> unit,
                         const std::vector<vision::Rule>& rules, const std::string& space) {
  const Photo& photo = entry.Photo;
  catalog::Analysis a;
  a.PhotoID = photo.ID;
  a.Row = entry.Row;
  a.ClearFailure = entry.FailureRecorded;
  if (photo.Manual) return a;
  auto [match, found] = vision::Winner(unit, rules);
  if (found) {
    a.Category = match.ID;
    a.Distance = match.Distance;
  }
  a.Assign = a.Category != photo.Category || a.Distance != photo.Distance || photo.Space != space;
  return a;
}

// The vector of a stored blob made unit length, or the message it fails with.
std::optional<std::string> unitOf(std::string_view blob, size_t dimension, std::vector<float>& out) {
  if (blob.size() != dimension * 4) return std::string(kInvalidSize);
  out.resize(dimension);
  catalog::DecodeVectorInto(blob, out);
  try {
    out = vision::Unit(out);
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// What indexing one photo without a stored vector came to, handed to the job's thread.
struct Outcome {
  const Photo* photo;
  std::string error;  // empty: indexed
};

}  // namespace

void Analyze(const common::Context& ctx, catalog::EmbeddingStore& embeddings, catalog::CollectionStore& assignments,
             vision::Encoder& encoder, const std::vector<vision::Rule>& rules, const Photo& photo) {
  const std::string space = encoder.Space();
  const size_t dimension = static_cast<size_t>(encoder.Descriptor().Dimension);
  std::optional<std::string> blob;
  try {
    blob = embeddings.Embedding(ctx, photo.ID, space);
  } catch (const common::NoRows&) {
  }
  std::vector<float> v;
  if (blob) {
    if (blob->size() != dimension * 4) recordFailure(ctx, embeddings, photo, space, kInvalidSize);
    v = catalog::DecodeVector(*blob, dimension);
  } else {
    try {
      media::Decoded original = Original(ctx, photo);
      v = encoder.Image(ctx, original.Image);
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      recordFailure(ctx, embeddings, photo, space, e.what());
    }
    embeddings.PutEmbedding(ctx, photo.ID, space, catalog::EncodeVector(v));
  }
  try {
    v = vision::Unit(v);
  } catch (const Error& e) {
    recordFailure(ctx, embeddings, photo, space, e.what());
  }
  embeddings.SetAnalysisFailure(ctx, photo.ID, space, "");
  if (photo.Manual) return;
  auto [match, found] = vision::Winner(v, rules);
  catalog::Assignment a{"", false, std::nullopt, space};
  if (found) {
    a.Category = match.ID;
    a.Distance = match.Distance;
  }
  assignments.Assign(ctx, photo.ID, a, true);
}

namespace {

// The stored vectors of a batch beside the photos they belong to.
using Found = std::vector<std::pair<const catalog::IndexEntry*, const catalog::Embedding*>>;

// The analysis of each of FOUND, or the problem of its vector when it cannot be used. Decoding
// and the comparisons dominate with many rules; they share out over the processors.
std::pair<std::vector<catalog::Analysis>, std::vector<std::string>> compare(const Found& found,
                                                                            const std::vector<vision::Rule>& rules,
                                                                            const std::string& space,
                                                                            size_t dimension) {
  std::vector<catalog::Analysis> analyses(found.size());
  std::vector<std::string> problems(found.size());
  double work =
      static_cast<double>(found.size()) * static_cast<double>(rules.size() + 1) * static_cast<double>(dimension);
  unsigned shares = common::shareCount(work, 4e6);
  common::runShares(shares, [&](unsigned share) {
    std::vector<float> unit;
    for (size_t i = share; i < found.size(); i += shares) {
      if (auto problem = unitOf(found[i].second->Data, dimension, unit)) problems[i] = *problem;
      else analyses[i] = decide(*found[i].first, unit, rules, space);
    }
  });
  return {std::move(analyses), std::move(problems)};
}

// Analyzes the MISSING photos (none has a stored vector): the workers read, verify and decode the
// next photos while another's image runs in the encoder (each run holds the encoder's lock only
// for the network), and COUNT takes each outcome on the calling thread.
void indexMissing(const common::Context& ctx, catalog::EmbeddingStore& embeddings,
                  catalog::CollectionStore& assignments, vision::Encoder& encoder,
                  const std::vector<vision::Rule>& rules, const std::vector<const Photo*>& missing, int workers,
                  const std::function<void(const Photo&, const std::string&)>& count) {
  const int n = std::clamp(workers, 1, static_cast<int>(missing.size()));
  common::runPipeline<const Photo*>(
      ctx, {n, static_cast<size_t>(n), static_cast<size_t>(n) * 4},
      [&](const common::Context&, const auto& push) {
        for (const Photo* photo : missing)
          if (!push(photo)) return;
      },
      [&](const common::Context&, const Photo* photo) {
        Outcome o{photo, ""};
        try {
          Analyze(ctx, embeddings, assignments, encoder, rules, *photo);
        } catch (const common::Cancelled&) {
          throw;
        } catch (const std::exception& e) {
          o.error = e.what();
          if (o.error.empty()) o.error = "indexing failed";
        }
        return o;
      },
      [&](const Outcome& o) { count(*o.photo, o.error); });
}

}  // namespace

// The encoder's threads sleep between runs, so decoding may take every usable processor while
// the network waits for the next picture.
int indexWorkers() { return std::clamp(common::usableProcessors(), 1, 4); }

void Reindex(const common::Context& ctx, catalog::EmbeddingStore& embeddings, catalog::CollectionStore& assignments,
             vision::Encoder& encoder, const std::vector<vision::Rule>& rules, catalog::Job& job,
             const std::function<void()>& progress, int workers) {
  const std::string space = encoder.Space();
  const size_t dimension = static_cast<size_t>(encoder.Descriptor().Dimension);
  std::vector<catalog::IndexEntry> entries = embeddings.IndexEntries(ctx, space);
  job.Total = static_cast<int64_t>(entries.size());
  // The rules are ready by now; until a photo fails, this is what the job is doing.
  job.Detail = kIndexingPhotos;
  progress();

  auto count = [&](const Photo& photo, const std::string& error) {
    ++job.Processed;
    if (!error.empty()) {
      ++job.Failed;
      job.Detail = photo.Name + ": " + error;
    }
    progress();
  };

  // Photos with a stored vector: one dot product per rule, a batch at a time in the order the
  // vectors are stored, and only what changed is written.
  std::unordered_map<std::string_view, size_t> byID;
  byID.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) byID.emplace(entries[i].Photo.ID, i);
  std::vector<char> seen(entries.size(), 0);
  int64_t after = 0;
  std::vector<catalog::Analysis> changes;  // written together: few after a category edit
  // The next batch is read while this one is compared.
  auto read = [&] { return embeddings.EmbeddingRows(ctx, space, after, kBatch); };
  std::future<std::vector<catalog::Embedding>> pending = common::alongside(read);
  try {
    for (;;) {
      std::vector<catalog::Embedding> stored = pending.get();
      const bool last = stored.size() < static_cast<size_t>(kBatch);
      if (!last) pending = common::alongside(read);
      Found found;
      for (const auto& e : stored) {
        auto it = byID.find(e.ID);
        if (it == byID.end()) continue;  // not a ready photo
        seen[it->second] = 1;
        found.emplace_back(&entries[it->second], &e);
      }
      auto [analyses, problems] = compare(found, rules, space, dimension);
      for (size_t i = 0; i < found.size(); ++i)
        if (problems[i].empty() && (analyses[i].ClearFailure || analyses[i].Assign)) changes.push_back(analyses[i]);
      if (last || changes.size() >= kChangesPerWrite) embeddings.SaveAnalyses(ctx, space, std::exchange(changes, {}));
      for (size_t i = 0; i < found.size(); ++i) {
        const Photo& photo = found[i].first->Photo;
        std::string error = problems[i];
        if (!error.empty()) {
          try {
            recordFailure(ctx, embeddings, photo, space, problems[i]);
          } catch (const common::Cancelled&) {
            throw;
          } catch (const std::exception& failure) {
            error = failure.what();
          }
        }
        count(photo, error);
      }
      if (last) break;
    }
  } catch (const common::Cancelled&) {
    // What was counted stays done.
    embeddings.SaveAnalyses(common::Context(), space, std::move(changes));
    throw;
  }
  std::vector<const Photo*> missing;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!seen[i]) missing.push_back(&entries[i].Photo);

  // Photos without one. Their outcomes arrive as the workers finish; the detail ends as the one
  // loop over them in order would leave it, with the failure of the last photo that failed.
  if (!missing.empty()) {
    const Photo* lastFailed = nullptr;
    std::string lastError;
    auto countMissing = [&](const Photo& photo, const std::string& error) {
      count(photo, error);
      if (!error.empty() && (!lastFailed || &photo > lastFailed)) {
        lastFailed = &photo;
        lastError = error;
      }
    };
    try {
      indexMissing(ctx, embeddings, assignments, encoder, rules, missing, workers, countMissing);
    } catch (...) {
      if (lastFailed) job.Detail = lastFailed->Name + ": " + lastError;
      throw;
    }
    if (lastFailed) job.Detail = lastFailed->Name + ": " + lastError;
  }
  ctx.check();
  if (job.Failed == 0) job.Detail = kIndexUpToDate;
}

}  // namespace ondalux::library
