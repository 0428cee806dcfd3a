#include "library/import.h"

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/error.h"
#include "common/files.h"
#include "common/parallel.h"
#include "common/pipeline.h"
#include "common/util.h"
#include "library/discover.h"
#include "library/exact_json.h"
#include "media/media.h"

namespace ondalux::library {

using catalog::Photo;
using catalog::Root;
using common::Error;
namespace photo_status = catalog::photo_status;

namespace {

// A relative path that cannot leave the folder it is joined to.
bool staysInside(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string_view part(relative.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// What the catalog knew of a source's photos before its batch started, by path. Moved, never
// copied: a copy's map would still point into the original's stamps.
struct Known {
  Known() = default;
  Known(Known&&) = default;
  Known& operator=(Known&&) = default;
  Known(const Known&) = delete;
  Known& operator=(const Known&) = delete;

  std::vector<catalog::LinkStamp> stamps;
  std::unordered_map<std::string_view, const catalog::LinkStamp*> byPath;  // views of stamps' paths
};

Known loadKnown(const common::Context& ctx, catalog::PhotoStore& photos, const std::string& rootID) {
  Known k;
  k.stamps = photos.PhotoStamps(ctx, rootID);
  k.byPath.reserve(k.stamps.size());
  for (const auto& s : k.stamps) k.byPath.emplace(s.Path, &s);
  return k;
}

struct Batch {
  Root root;
  std::vector<std::string> paths;
  std::vector<FileStamp> stamps;
  bool complete = false;
  std::future<Known> known;
};

// Link rows of unchanged photos, written a few hundred per transaction instead of one each.
class Touches {
public:
  Touches(catalog::PhotoStore& photos, const Root& root, const std::string& scanID)
      : photos_(photos), root_(root), scanID_(scanID) {}

  void add(catalog::FoundLink link) {
    std::vector<catalog::FoundLink> full;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(link));
      if (pending_.size() < kFlushSize) return;
      full.swap(pending_);
    }
    write(full);
  }

  void flush() {
    std::vector<catalog::FoundLink> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(pending_);
    }
    write(rest);
  }

  /// The first failure to write, empty when every write succeeded.
  std::string failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

  /// How many of the written entries named a loaded link (FoundLink::Link), each a different one.
  size_t loadedWritten() {
    std::lock_guard lock(mu_);
    return loadedWritten_;
  }

private:
  static constexpr size_t kFlushSize = 1024;

  void write(const std::vector<catalog::FoundLink>& entries) {
    try {
      // Written even after a cancel: these photos were found, and saying so loses nothing.
      photos_.TouchMany(common::Context(), root_.ID, entries, scanID_);
      size_t loaded = static_cast<size_t>(
          std::count_if(entries.begin(), entries.end(), [](const catalog::FoundLink& e) { return e.Link > 0; }));
      std::lock_guard lock(mu_);
      loadedWritten_ += loaded;
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      if (failure_.empty()) failure_ = e.what();
    }
  }

  catalog::PhotoStore& photos_;
  const Root& root_;
  const std::string& scanID_;
  std::mutex mu_;
  std::vector<catalog::FoundLink> pending_;
  std::string failure_;
  size_t loadedWritten_ = 0;
};

std::string relativePath(const Root& root, const std::string& path);

struct Outcome {
  bool failed = false;
  bool cancelled = false;
  std::string message;
};

// The record of PATH when it is "ready" with the size and modification time the walk just saw.
const catalog::LinkStamp* unchangedRecord(const Known& known, const std::string& path, const FileStamp* stamp) {
  if (!stamp) return nullptr;
  auto it = known.byPath.find(path);
  if (it == known.byPath.end() || it->second->Size != stamp->Size || it->second->Modified != stamp->Modified ||
      it->second->Status != photo_status::Ready)
    return nullptr;
  return it->second;
}

// SAME is the unchanged record of PATH, or null when the file has to be looked at.
Outcome handle(const common::Context& ctx, catalog::PhotoStore& photos, const Root& root, const std::string& path,
               const catalog::LinkStamp* same, Touches& touches, const std::string& scanID,
               const ImportObserver& observer) {
  try {
    // The walk has just looked at this regular file: an unchanged photo is recognised from that
    // look alone and only touched, in bulk.
    if (same) {
      ctx.check();
      std::string relative = relativePath(root, path);
      // A link loaded present with this very path needs only the scan id, by row id.
      int64_t link = same->Present && same->Relative == relative ? same->Link : 0;
      touches.add({same->ID, std::move(relative), link});
      if (observer) {
        Photo p = photos.GetPhoto(ctx, same->ID);
        p.Present = true;
        observer(ctx, p);
      }
      return {};
    }
    Photo p = importOne(ctx, photos, root, path, scanID);
    if (p.Status != photo_status::Ready) return {true, false, p.Problem};
    if (observer) observer(ctx, p);
    return {};
  } catch (const common::Cancelled&) {
    return {false, true, ""};
  } catch (const std::exception& e) {
    if (ctx.cancelled()) return {false, true, ""};
    return {true, false, e.what()};
  }
}

struct BatchResult {
  bool touched = false;        // every link row was written; when not, the scan is not complete
  bool allLoadedSeen = false;  // every link present when the batch started now carries its scan id
};

// The unchanged record of the batch's path I, or null when the file has to be looked at.
const catalog::LinkStamp* unchangedAt(const Batch& batch, const Known& known, size_t i) {
  return unchangedRecord(known, batch.paths[i], i < batch.stamps.size() ? &batch.stamps[i] : nullptr);
}

// Counts one handled path into the job record; used only on the job's thread.
class Tally {
public:
  Tally(catalog::Job& job, const std::function<void()>& progress, const Root& root, std::string& lastFailure)
      : job_(job), progress_(progress), reading_("Reading " + common::baseName(root.Path)), lastFailure_(lastFailure) {}

  void operator()(const Outcome& r) {
    if (r.cancelled) return;
    ++job_.Processed;
    if (r.failed) {
      ++job_.Failed;
      job_.Detail = r.message;
      lastFailure_ = r.message;
    } else if (job_.Failed == 0) {
      job_.Detail = reading_;
    }
    progress_();
  }

private:
  catalog::Job& job_;
  const std::function<void()>& progress_;
  std::string reading_;
  std::string& lastFailure_;
};

// The stages of one batch: the feeder hands the paths out in order, the workers handle them, and
// the collector (the job's thread) takes their outcomes.
class Pipeline {
public:
  Pipeline(const common::Context& ctx, catalog::PhotoStore& photos, const Batch& batch, const Known& known,
           const ImportObserver& observer, Touches& touches, const std::string& scanID, int workerCount)
      : ctx_(ctx),
        photos_(photos),
        batch_(batch),
        known_(known),
        observer_(observer),
        touches_(touches),
        scanID_(scanID),
        workerCount_(workerCount),
        same_(batch.paths.size()) {}

  // Takes every outcome, in the order the workers finish their ranges, until they all stopped.
  void run(Tally& tally) {
    const auto workers = static_cast<size_t>(workerCount_);
    common::runPipeline<Range>(
        ctx_, {workerCount_, workers * 2, workers * 4}, [&](const common::Context&, const auto& send) { feeder(send); },
        [&](const common::Context&, const Range& r) { return worker(r); },
        [&](const std::vector<Outcome>& done) {
          for (const auto& r : done) tally(r);
        });
  }

private:
  using Range = std::pair<size_t, size_t>;
  static constexpr size_t kUnchangedRun = 256;

  // Each path is looked up once, here, and a range is handed over only after its entries are
  // filled in (the hand-over orders the write before the workers' reads). Work goes out as ranges
  // of paths: a file to read alone, so the workers share the slow part evenly; a run of unchanged
  // files together, so a rescan does not pay a hand-over per file.
  template <class Send>
  void feeder(const Send& push) {
    size_t runStart = 0, i = 0;
    auto send = [&](Range r) { return r.first == r.second || push(r); };
    for (; i < batch_.paths.size(); ++i) {
      same_[i] = unchangedAt(batch_, known_, i);
      if (same_[i]) {
        if (i - runStart + 1 < kUnchangedRun) continue;
        if (!send({runStart, i + 1})) return;
        runStart = i + 1;
        continue;
      }
      if (!send({runStart, i}) || !send({i, i + 1})) return;
      runStart = i + 1;
    }
    send({runStart, i});
  }

  // One worker's range.
  std::vector<Outcome> worker(const Range& r) {
    std::vector<Outcome> done;
    for (size_t k = r.first; k < r.second; ++k)
      done.push_back(handle(ctx_, photos_, batch_.root, batch_.paths[k], same_[k], touches_, scanID_, observer_));
    return done;
  }

  const common::Context& ctx_;
  catalog::PhotoStore& photos_;
  const Batch& batch_;
  const Known& known_;
  const ImportObserver& observer_;
  Touches& touches_;
  const std::string& scanID_;
  int workerCount_;
  std::vector<const catalog::LinkStamp*> same_;  // written by the feeder, read by the workers
};

// Handles every path of BATCH; only the calling (job) thread touches the job record.
BatchResult runBatch(const common::Context& ctx, catalog::PhotoStore& photos, catalog::Job& job,
                     const std::function<void()>& progress, const Batch& batch, const Known& known,
                     const ImportObserver& observer, int workerCount, std::string& lastFailure) {
  Tally tally(job, progress, batch.root, lastFailure);
  Touches touches(photos, batch.root, job.ID);
  if (batch.paths.size() == 1) {
    // A single file (the usual single-file source) is not worth four threads.
    tally(
        handle(ctx, photos, batch.root, batch.paths.front(), unchangedAt(batch, known, 0), touches, job.ID, observer));
  } else {
    Pipeline(ctx, photos, batch, known, observer, touches, job.ID, workerCount).run(tally);
  }
  touches.flush();
  size_t present = static_cast<size_t>(
      std::count_if(known.stamps.begin(), known.stamps.end(), [](const catalog::LinkStamp& s) { return s.Present; }));
  bool touched = touches.failure().empty();
  return BatchResult{touched, touched && touches.loadedWritten() == present};
}

}  // namespace

std::string unreadDetail(int64_t failed, const std::string& last) {
  return std::to_string(failed) + " photos could not be read; last: " + last;
}

void Import(const common::Context& ctx, catalog::PhotoStore& photos, catalog::ExportStore& exports, catalog::Job& job,
            const std::function<void()>& progress, const std::vector<Root>& roots, const ImportObserver& observer,
            const std::set<std::string>& added, int workers) {
  std::vector<std::string> outputs = exports.ExportPaths(ctx);
  std::vector<Batch> batches;
  // The message of the latest failure: the final detail names it beside the count. A failure
  // counted before the scan (a step of the job that could not be prepared) keeps its detail.
  std::string lastFailure = job.Failed > 0 ? job.Detail : std::string();
  for (const auto& root : roots) {
    job.Detail = "Scanning " + common::baseName(root.Path);
    progress();
    // The catalog's side of a folder is read while the folder is walked; the walk waits on the
    // disk, the load on the catalog.
    auto load = [&ctx, &photos, id = root.ID] { return loadKnown(ctx, photos, id); };
    std::future<Known> known = root.Individual ? std::async(std::launch::deferred, load) : common::alongside(load);
    Discovery found;
    try {
      found = Discover(ctx, root, outputs, added.count(root.ID) != 0);
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      ctx.check();
      ++job.Failed;
      job.Detail = lastFailure = e.what();
      progress();
      continue;
    }
    job.Total += static_cast<int64_t>(found.Paths.size());
    job.Failed += found.Skipped;
    if (found.Skipped > 0)
      lastFailure = common::baseName(root.Path) + ": could not read " + std::to_string(found.Skipped) + " entries";
    batches.push_back({root, std::move(found.Paths), std::move(found.Stamps), found.Skipped == 0, std::move(known)});
  }
  if (batches.empty()) throw Error(kNoSourceAvailable);
  for (auto& batch : batches) {
    Known known = batch.known.get();
    BatchResult done =
        runBatch(ctx, photos, job, progress, batch, known, observer, workers < 1 ? 1 : workers, lastFailure);
    ctx.check();
    if (!done.touched) {
      ++job.Failed;
      job.Detail = lastFailure = "could not record the photos found in " + common::baseName(batch.root.Path);
      progress();
    }
    // When every link that was present has just been given this scan's id, there is nothing
    // for FinishRoot to mark.
    if (batch.complete && done.touched && !done.allLoadedSeen) photos.FinishRoot(ctx, batch.root.ID, job.ID);
  }
  job.Detail = job.Failed == 0 ? std::string(kInventoryUpdated) : unreadDetail(job.Failed, lastFailure);
}

namespace {

std::string relativePath(const Root& root, const std::string& path) {
  if (root.Individual) return common::baseName(path);
  std::string prefix = root.Path == "/" ? "/" : root.Path + "/";
  if (!path.starts_with(prefix)) throw Error(kInvalidSourceLocation);
  std::string relative = path.substr(prefix.size());
  if (!staysInside(relative)) throw Error(kInvalidSourceLocation);
  return relative;
}

}  // namespace

Photo importOne(const common::Context& ctx, catalog::PhotoStore& photos, const Root& root, const std::string& path,
                const std::string& scanID) {
  ctx.check();
  std::string relative = relativePath(root, path);

  std::optional<Photo> existing;
  try {
    existing = photos.ByPath(ctx, path);
  } catch (const common::NoRows&) {
  }

  std::optional<media::FileInfo> seen;
  try {
    seen = media::OpenPhoto(path).Info;
  } catch (const common::Error&) {
    // Read below meets the same failure and records it.
  }
  if (existing && seen && seen->Size == existing->Size && seen->Modified == existing->Modified &&
      existing->Status == photo_status::Ready) {
    photos.Touch(ctx, root.ID, existing->ID, relative, scanID);
    existing->Present = true;
    return *existing;
  }

  Photo rec;
  rec.ID = existing ? existing->ID : common::newID();
  rec.Path = path;
  rec.Name = common::baseName(path);
  rec.Status = photo_status::Ready;
  rec.Metadata = media::Metadata();
  if (seen) {
    rec.Size = seen->Size;
    rec.Modified = seen->Modified;
  }
  std::string thumb;
  auto unreadable = [&](const std::exception& e) {
    rec.Status = photo_status::Unreadable;
    rec.Problem = e.what();
    thumb.clear();
  };
  try {
    media::ReadResult file = media::Read(ctx, path);
    rec.Size = file.Info.Size;
    rec.Modified = file.Info.Modified;
    rec.Digest = media::SHA(file.Bytes);
    bool decoded = false;
    try {
      media::Decoded d = media::DecodeForPreview(file.Bytes, path, media::kThumbnailSide);
      decoded = true;
      rec.Metadata = d.Metadata;
      thumb = media::Preview(d.Image, media::kThumbnailSide);
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // The camera metadata is kept even for a file that does not decode.
      if (!decoded) rec.Metadata = media::readMetadata(file.Bytes);
      unreadable(e);
    }
  } catch (const media::ReadError& e) {
    if (e.info()) {
      rec.Size = e.info()->Size;
      rec.Modified = e.info()->Modified;
    }
    unreadable(e);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const common::Error& e) {
    unreadable(e);
  }
  ctx.check();
  photos.SavePhoto(ctx, rec, root.ID, relative, scanID, thumb);
  rec.Present = true;
  return rec;
}

void Relink(const common::Context& ctx, catalog::PhotoStore& photos, const std::string& rootID,
            const std::string& newPath) {
  std::optional<Root> root;
  for (auto& r : photos.Roots(ctx))
    if (r.ID == rootID) root = r;
  if (!root) throw Error(kNotRegistered);
  Root fresh = RecognizePath(newPath);
  if (fresh.Individual != root->Individual) throw Error(kSameType);

  std::map<std::string, std::string> moves;
  for (const auto& e : photos.RelinkEntries(ctx, rootID)) {
    ctx.check();
    std::string candidate;
    if (root->Individual) {
      candidate = fresh.Path;
    } else {
      if (!staysInside(e.Relative)) throw Error(kInvalidRecordedPath);
      candidate = (fresh.Path == "/" ? "" : fresh.Path) + "/" + e.Relative;
    }
    bool verified = false;
    try {
      verified = !e.Digest.empty() && media::SHA(media::Read(ctx, candidate).Bytes) == e.Digest;
    } catch (const common::Cancelled&) {
      throw;
    } catch (const common::Error&) {
    }
    if (!verified) throw Error("could not verify " + quoted(e.Relative) + " in the replacement source");
    moves[e.ID] = candidate;
  }
  Root moved = *root;
  moved.Path = fresh.Path;
  photos.Relink(ctx, moved, moves);
}

}  // namespace ondalux::library
