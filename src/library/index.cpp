#include "library/index.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "catalog/embeddings.h"
#include "common/error.h"
#include "library/original.h"

namespace ondalux::library {

namespace {

using catalog::Photo;
using common::Error;

constexpr const char* kInvalidSize = "invalid embedding size";
// Stored vectors read per catalog query while re-assigning.
constexpr int kBatch = 1024;

// Records MESSAGE as the photo's analysis failure and throws it (joined with a failure of the
// write); a cancelled job throws the cancellation instead.
[[noreturn]] void recordFailure(const common::Context& ctx, catalog::Store& store, const Photo& photo,
                                const std::string& space, const std::string& message) {
  ctx.check();
  try {
    store.SetAnalysisFailure(ctx, photo.ID, space, message);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(common::joinMessages({message, e.what()}));
  }
  throw Error(message);
}

catalog::Analysis decide(const Photo& photo, std::span<const float> unit, const std::vector<vision::Rule>& rules) {
  catalog::Analysis a;
  a.PhotoID = photo.ID;
  a.Manual = photo.Manual;
  if (a.Manual) return a;
  auto [match, found] = vision::Winner(unit, rules);
  if (found) {
    a.Category = match.ID;
    a.Distance = match.Distance;
  }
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

// Results of the encoding workers, handed to the job's thread.
struct Outcome {
  const Photo* photo;
  std::string error;  // empty: indexed
};

class Outcomes {
public:
  void push(Outcome o) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(o));
    ready_.notify_one();
  }
  void finish() {
    std::lock_guard lock(mu_);
    ++finished_;
    ready_.notify_one();
  }
  // The next outcome, or nothing once WORKERS have finished and everything was taken.
  std::optional<Outcome> pop(int workers) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty() || finished_ == workers; });
    if (items_.empty()) return std::nullopt;
    Outcome o = std::move(items_.front());
    items_.pop_front();
    return o;
  }

private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Outcome> items_;
  int finished_ = 0;
};

}  // namespace

void Analyze(const common::Context& ctx, catalog::Store& store, vision::Encoder& encoder,
             const std::vector<vision::Rule>& rules, const Photo& photo) {
  const std::string space = encoder.Space();
  const size_t dimension = static_cast<size_t>(encoder.Descriptor().Dimension);
  std::optional<std::string> blob;
  try {
    blob = store.Embedding(ctx, photo.ID, space);
  } catch (const common::NoRows&) {
  }
  std::vector<float> v;
  if (blob) {
    if (blob->size() != dimension * 4) recordFailure(ctx, store, photo, space, kInvalidSize);
    v = catalog::DecodeVector(*blob, dimension);
  } else {
    try {
      media::Decoded original = Original(ctx, photo);
      v = encoder.Image(ctx, original.image);
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      recordFailure(ctx, store, photo, space, e.what());
    }
    store.PutEmbedding(ctx, photo.ID, space, catalog::EncodeVector(v));
  }
  try {
    v = vision::Unit(v);
  } catch (const Error& e) {
    recordFailure(ctx, store, photo, space, e.what());
  }
  store.SetAnalysisFailure(ctx, photo.ID, space, "");
  if (photo.Manual) return;
  catalog::Analysis a = decide(photo, v, rules);
  store.Assign(ctx, photo.ID, catalog::Assignment{a.Category, false, a.Distance, space}, true);
}

int indexWorkers() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - vision::encoderThreads(), 1, 4);
}

void Reindex(const common::Context& ctx, catalog::Store& store, vision::Encoder& encoder,
             const std::vector<vision::Rule>& rules, catalog::Job& job, const std::function<void()>& progress,
             int workers) {
  std::vector<Photo> photos;
  for (auto& p : store.Selection(ctx, catalog::Filter{}))
    if (p.Status == catalog::photo_status::Ready) photos.push_back(std::move(p));
  job.Total = static_cast<int64_t>(photos.size());
  progress();

  auto count = [&](const Photo& photo, const std::string& error) {
    ++job.Processed;
    if (!error.empty()) {
      ++job.Failed;
      job.Detail = photo.Name + ": " + error;
    }
    progress();
  };

  // Photos with a stored vector: one dot product per rule, written a batch at a time. Both
  // lists are in ascending id order.
  const std::string space = encoder.Space();
  const size_t dimension = static_cast<size_t>(encoder.Descriptor().Dimension);
  std::vector<const Photo*> missing;
  size_t next = 0;
  std::string after;
  std::vector<float> unit;
  for (;;) {
    ctx.check();
    std::vector<catalog::Embedding> stored = store.EmbeddingBatch(ctx, space, after, kBatch);
    std::vector<catalog::Analysis> analyses;
    std::vector<const Photo*> done;
    for (const auto& e : stored) {
      while (next < photos.size() && photos[next].ID < e.ID) missing.push_back(&photos[next++]);
      if (next == photos.size() || photos[next].ID != e.ID) continue;  // not a ready photo
      const Photo& photo = photos[next++];
      if (auto problem = unitOf(e.Data, dimension, unit)) {
        std::string error = *problem;
        try {
          recordFailure(ctx, store, photo, space, *problem);
        } catch (const common::Cancelled&) {
          throw;
        } catch (const std::exception& failure) {
          error = failure.what();
        }
        count(photo, error);
        continue;
      }
      analyses.push_back(decide(photo, unit, rules));
      done.push_back(&photo);
    }
    store.SaveAnalyses(ctx, space, analyses);
    for (const Photo* p : done) count(*p, "");
    if (stored.size() < static_cast<size_t>(kBatch)) break;
    after = stored.back().ID;
  }
  while (next < photos.size()) missing.push_back(&photos[next++]);

  // Photos without one: the workers read, verify and decode the next photos while another's
  // image runs in the encoder (each run holds the encoder's lock only for the network).
  if (!missing.empty()) {
    int n = std::clamp(workers, 1, static_cast<int>(missing.size()));
    std::atomic<size_t> take{0};
    Outcomes outcomes;
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        for (;;) {
          size_t k = take.fetch_add(1);
          if (k >= missing.size() || ctx.cancelled()) break;
          Outcome o{missing[k], ""};
          try {
            Analyze(ctx, store, encoder, rules, *missing[k]);
          } catch (const common::Cancelled&) {
            break;
          } catch (const std::exception& e) {
            o.error = e.what();
            if (o.error.empty()) o.error = "indexing failed";
          }
          outcomes.push(std::move(o));
        }
        outcomes.finish();
      });
    }
    while (auto o = outcomes.pop(n)) count(*o->photo, o->error);
    threads.clear();
  }
  ctx.check();
  if (job.Failed == 0) job.Detail = kIndexUpToDate;
}

}  // namespace ondalux::library
