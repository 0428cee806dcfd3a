/*
 * Builds the plan of a categorisation run and later carries the run out. The preview merges roots
 * and albums into one list of distinct paths, sorted and numbered, and counts what is already
 * indexed. The run pages through pending items, prepares them on workers, then picks a category
 * and records each outcome on one consuming thread. A PreparedItem carries the state between these
 * stages: once Result.State is set, the later steps leave the outcome alone. Trouble with one
 * photo becomes a Failed or Skipped outcome, while an exception held in Err ends the run.
 */
#include "library/categorize.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "catalog/embeddings.h"
#include "common/error.h"
#include "common/files.h"
#include "common/pipeline.h"
#include "common/util.h"
#include "library/discover.h"
#include "media/media.h"

namespace ondalux::library {

using catalog::Photo;
using catalog::Root;
using catalog::RunItem;
using common::Error;
namespace item_state = catalog::item_state;
namespace photo_status = catalog::photo_status;

void to_json(nlohmann::ordered_json& j, const RunPreview& p) {
  j = nlohmann::ordered_json{
      {"id", p.ID},       {"total", p.Total},         {"indexed", p.Indexed},  {"unavailable", p.Unavailable},
      {"model", p.Model}, {"ruleCount", p.RuleCount}, {"warnings", p.Warnings}};
  // The key is left out when there are no names, whereas warnings are written even as an empty
  // list.
  if (!p.Filenames.empty()) j["filenames"] = p.Filenames;
}

std::vector<std::string> previewNames(const std::vector<std::string>& paths) {
  // Counting comes first, so that the first of two equal names is also qualified: /a/x.jpg,
  // /b/x.jpg and /b/y.jpg give a/x.jpg, b/x.jpg and y.jpg.
  std::unordered_map<std::string, int> seen;
  for (const auto& p : paths) ++seen[common::baseName(p)];
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::string base = common::baseName(p);
    if (seen[base] > 1) out.push_back(common::baseName(common::parentDir(p)) + "/" + base);
    else out.push_back(std::move(base));
  }
  return out;
}

RunPlan PreviewRun(const common::Context& ctx, catalog::ExportStore& exports, catalog::RunStore& runs,
                   const std::vector<std::string>& albumIDs, catalog::RunSpec spec) {
  RunPlan plan;
  plan.Preview.ID = spec.ID;
  plan.Preview.Model = spec.Model;
  plan.Preview.RuleCount = spec.RuleCount;
  const std::vector<std::string> outputs = exports.ExportPaths(ctx);
  std::unordered_map<std::string, size_t> byPath;
  // Merges one path into the plan. Relative paths and paths inside an export folder are dropped
  // without a warning.
  auto add = [&](const std::string& path, const std::string& rootID, const std::string& existingID) {
    if (path.empty() || path.front() != '/') return;
    for (const auto& o : outputs)
      if (catalog::within(path, o)) return;
    // The map holds the index the new item is about to take; an index stays valid when the vector
    // grows, a pointer would not.
    auto [it, fresh] = byPath.try_emplace(path, plan.Items.size());
    if (fresh) {
      // The limit counts distinct paths, so a repeat still merges into a full plan.
      if (plan.Items.size() >= kMaxRunItems) throw Error(kTooManyRunPhotos);
      plan.Items.push_back(RunItem{0, path, {}, ""});
    }
    RunItem& item = plan.Items[it->second];
    // A photo reached through two overlapping roots keeps both root IDs, each once.
    if (!rootID.empty() && std::find(item.RootIDs.begin(), item.RootIDs.end(), rootID) == item.RootIDs.end())
      item.RootIDs.push_back(rootID);
    if (!existingID.empty()) item.ExistingID = existingID;
  };

  std::vector<catalog::RunRoot> kept;
  for (const auto& root : spec.Roots) {
    Discovery found;
    try {
      // With false, a single file inside an export folder is not refused here; add drops it
      // instead.
      found = Discover(ctx, root, outputs, false);
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // If the context has ended, the preview stops here rather than reporting the failure as a
      // warning about the root.
      ctx.check();
      plan.Preview.Warnings.push_back(common::baseName(root.Path) + ": " + e.what());
      // A registered single file still counts: its run reports it as skipped.
      if (root.Individual && !root.Picked) {
        add(root.Path, root.ID, "");
        kept.push_back(root);
      }
      continue;
    }
    if (found.Skipped > 0)
      plan.Preview.Warnings.push_back(common::baseName(root.Path) + ": could not read " +
                                      std::to_string(found.Skipped) + " entries");
    if (found.Paths.empty()) continue;
    kept.push_back(root);
    for (const auto& p : found.Paths) add(p, root.ID, "");
  }
  spec.Roots = std::move(kept);
  // Albums follow the roots, so a photo found both ways is one item with its root IDs and its
  // existing ID.
  for (const auto& album : albumIDs) {
    for (const auto& p : runs.SourcePhotos(ctx, spec.Space, album)) add(p.Path, "", p.ID);
  }

  std::unordered_map<std::string, catalog::SourcePhoto> indexed;
  for (auto& p : runs.SourcePhotos(ctx, spec.Space, ""))
    if (p.Indexed && p.Status == photo_status::Ready) indexed.emplace(p.Path, std::move(p));
  for (const auto& item : plan.Items) {
    ctx.check();
    struct stat st {};
    // lstat does not follow links, so a path that is now a symlink counts as unavailable. Such
    // items still stay in the plan and in the total.
    if (::lstat(item.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ++plan.Preview.Unavailable;
      continue;
    }
    auto it = indexed.find(item.Path);
    common::UnixNanos modified = static_cast<common::UnixNanos>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Size and modification time must both match, the same test prepareRunItem uses to decide
    // whether a file is unchanged.
    if (it != indexed.end() && it->second.Size == st.st_size && it->second.Modified == modified) ++plan.Preview.Indexed;
  }

  // Sorting invalidates the indices in byPath, so no path may be added after this point.
  std::sort(plan.Items.begin(), plan.Items.end(), [](const RunItem& a, const RunItem& b) { return a.Path < b.Path; });
  std::vector<std::string> first;
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    // Numbering from 1 leaves 0 free as the starting position RunCategorize passes for its first
    // page.
    plan.Items[i].Seq = static_cast<int64_t>(i) + 1;
    if (i < kPreviewNames) first.push_back(plan.Items[i].Path);
  }
  plan.Preview.Total = static_cast<int64_t>(plan.Items.size());
  plan.Preview.Filenames = previewNames(first);
  spec.Warnings = plan.Preview.Warnings;
  plan.Spec = std::move(spec);
  return plan;
}

namespace {

// The file's path inside ROOT ("" when it is not there).
std::string relativeTo(const Root& root, const std::string& path) {
  if (root.Individual) return root.Path == path ? common::baseName(path) : "";
  // The trailing slash keeps siblings out: for root /a/b, /a/b/c/d.jpg gives c/d.jpg but /a/bc.jpg
  // gives "". The root "/" already ends in one.
  std::string prefix = root.Path == "/" ? "/" : root.Path + "/";
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return "";
  return path.substr(prefix.size());
}

}  // namespace

// Works from the cheapest check to the dearest: root links, catalog record, open file, stored
// vector, and only then the file's bytes. It runs on worker threads, so it returns failures inside
// the item instead of throwing them.
PreparedItem prepareRunItem(const common::Context& ctx, catalog::PhotoStore& photos,
                            catalog::EmbeddingStore& embeddings, const std::string& space,
                            const std::map<std::string, Root>& roots, const RunItem& item) {
  PreparedItem out;
  out.Item = item;
  catalog::RunResult& r = out.Result;
  try {
    for (const auto& id : item.RootIDs) {
      auto it = roots.find(id);
      if (it == roots.end()) continue;
      if (std::string rel = relativeTo(it->second, item.Path); !rel.empty()) r.Roots[id] = std::move(rel);
    }
    std::optional<Photo> known;
    try {
      known = photos.ByPath(ctx, item.Path);
    } catch (const common::NoRows&) {
    }
    // Without a root link, the item counts only while the catalog still holds the same photo at
    // this path, marked present. If the plan named photo p1 and the path now belongs to p2, the
    // item is skipped.
    if (r.Roots.empty() && (item.ExistingID.empty() || !known || known->ID != item.ExistingID || !known->Present)) {
      if (known && known->ID == item.ExistingID) r.Photo = *known;
      r.State = item_state::Skipped;
      r.Problem = kSourceUnavailable;
      return out;
    }
    std::optional<media::OpenedPhoto> opened;
    try {
      opened = media::OpenPhoto(item.Path);
    } catch (const common::Error& e) {
      if (known) r.Photo = *known;
      r.State = item_state::Skipped;
      r.Problem = e.what();
      return out;
    }
    const bool unchanged = known && known->Status == photo_status::Ready && opened->Info.Size == known->Size &&
                           opened->Info.Modified == known->Modified;
    if (unchanged) {
      r.Photo = *known;
      try {
        // NoRows means the photo has no vector in this space yet; control then goes on to read the
        // file without rewriting its record.
        out.Raw = embeddings.Embedding(ctx, known->ID, space);
        return out;  // the file is not read at all
      } catch (const common::NoRows&) {
      }
    } else {
      r.Rewrite = true;
      Photo& p = r.Photo;
      // A changed file keeps its ID, category and manual flag, so replacing the contents does not
      // undo a choice made by hand.
      p.ID = known ? known->ID : common::newID();
      p.Path = item.Path;
      p.Name = common::baseName(item.Path);
      p.Status = photo_status::Ready;
      p.Metadata = media::Metadata();
      if (known) {
        p.Category = known->Category;
        p.Manual = known->Manual;
      }
      p.Size = opened->Info.Size;
      p.Modified = opened->Info.Modified;
    }
    try {
      media::ReadResult file = media::ReadOpen(ctx, std::move(*opened));
      if (r.Rewrite) {
        // The values from the read replace those from opening, so that the record describes the
        // bytes that were hashed.
        r.Photo.Size = file.Info.Size;
        r.Photo.Modified = file.Info.Modified;
        r.Photo.Digest = media::SHA(file.Bytes);
        try {
          media::DecodedPreview d = media::DecodeWithPreview(file.Bytes, item.Path, media::kThumbnailSide);
          r.Photo.Metadata = d.Decoded.Metadata;
          r.Thumb = std::move(d.Preview);
          out.Image = std::move(d.Decoded.Image);
        } catch (const common::Cancelled&) {
          throw;
        } catch (const std::exception&) {
          // Metadata may still be readable when the pixels are not; rethrowing lets the outer
          // handler set the failed outcome.
          r.Photo.Metadata = media::readMetadata(file.Bytes);
          throw;
        }
      } else {
        // Size and time matched but the contents differ. Failing here keeps a vector of the new
        // contents off the old record.
        if (media::SHA(file.Bytes) != r.Photo.Digest) throw Error(kChangedSincePreview);
        out.Image = media::Decode(file.Bytes, item.Path).Image;
      }
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (auto* re = dynamic_cast<const media::ReadError*>(&e); re && re->info() && r.Rewrite) {
        r.Photo.Size = re->info()->Size;
        r.Photo.Modified = re->info()->Modified;
      }
      r.State = item_state::Failed;
      r.Problem = e.what();
      r.Thumb.clear();
      out.Image.reset();
      if (r.Rewrite) {
        // An unreadable status also fails the unchanged test above, so once recorded, a later run
        // tries the file again even if its size and time are the same.
        r.Photo.Status = photo_status::Unreadable;
        r.Photo.Problem = e.what();
      }
    }
  } catch (...) {
    // Carries cancellation and catalog errors over to the consuming thread, which rethrows them.
    out.Err = std::current_exception();
  }
  return out;
}

void embedPrepared(const common::Context& ctx, vision::Encoder& encoder, PreparedItem& prepared) {
  if (!prepared.Result.State.empty() || !prepared.Raw.empty() || !prepared.Image) return;
  try {
    prepared.Vector = encoder.Image(ctx, *prepared.Image);
    // An empty vector would look to encodeRunItem like an encoder that has not run, so it is
    // turned into an error here.
    if (prepared.Vector.empty()) prepared.VectorError = kUnexpectedEmbeddingSize;
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    ctx.check();
    prepared.VectorError = e.what();
    if (prepared.VectorError.empty()) prepared.VectorError = "invalid image or metadata";
  }
  // Frees the pixels before the item waits for the consumer, after success and failure alike.
  prepared.Image.reset();
}

void encodeRunItem(const common::Context& ctx, vision::Encoder& encoder, const std::vector<vision::Rule>& rules,
                   PreparedItem& prepared) {
  catalog::RunResult& r = prepared.Result;
  if (!r.State.empty()) return;
  const size_t dimension = static_cast<size_t>(encoder.Descriptor().Dimension);
  std::vector<float> v;
  std::string problem;
  try {
    if (!prepared.Raw.empty()) {
      // Each component takes four bytes: a dimension of 512 needs a blob of 2048.
      if (prepared.Raw.size() != dimension * 4) throw Error(kInvalidEmbeddingSize);
      v = catalog::DecodeVector(prepared.Raw, dimension);
    } else {
      // The worker's error is thrown again so that it reaches the same handler as a failure on
      // this thread.
      if (!prepared.VectorError.empty()) throw Error(prepared.VectorError);
      if (!prepared.Vector.empty()) v = std::move(prepared.Vector);
      else if (prepared.Image) v = encoder.Image(ctx, *prepared.Image);
      else throw Error("invalid image or metadata");
      if (v.size() != dimension) throw Error(kUnexpectedEmbeddingSize);
      // Set only for a newly computed vector, and before scaling, so what is stored is the
      // encoder's own output. A reused blob leaves this field empty.
      r.Embedding = catalog::EncodeVector(v);
    }
    v = vision::Unit(v);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    ctx.check();
    problem = e.what();
  }
  prepared.Image.reset();
  ctx.check();
  if (!problem.empty()) {
    r.State = item_state::Failed;
    r.Problem = problem;
    // Unit can throw after the embedding was set; a failed item must not carry one.
    r.Embedding.clear();
    return;
  }
  // A photo sorted by hand keeps its new embedding but is not compared with the rules.
  if (r.Photo.Manual) {
    r.State = item_state::Manual;
    return;
  }
  r.Assignment = catalog::Assignment{"", false, std::nullopt, encoder.Space()};
  auto [match, found] = vision::Winner(v, rules);
  if (found) {
    r.State = item_state::Categorized;
    r.Assignment.Category = match.ID;
    r.Assignment.Distance = match.Distance;
  } else {
    r.State = item_state::Unmatched;
  }
}

void RunCategorize(const common::Context& ctx, catalog::RunStore& runs, catalog::EmbeddingStore& embeddings,
                   catalog::PhotoStore& photos, catalog::JobStore& jobs, const RuleSource& rules,
                   vision::Encoder& encoder, catalog::Job& job, const std::function<void()>& progress) {
  const catalog::RunSpec spec = runs.GetRunSpec(ctx, job.ID);
  // The job record starts from what the catalog holds, so a continued run counts on.
  catalog::Job stored = jobs.GetJob(ctx, job.ID);
  job.Total = stored.Total;
  job.Processed = stored.Processed;
  job.Failed = stored.Failed;
  job.Started = stored.Started;
  job.Detail = catalog::kPreparingRules;
  progress();
  // Checked before any item is touched, because vectors and rules from different spaces cannot be
  // compared.
  if (encoder.Space() != spec.Space || runs.RuleRevision(ctx) != spec.Revision)
    throw Error(catalog::kModelOrRulesChanged);
  const std::vector<vision::Rule> ruleList = rules(ctx, encoder);

  std::map<std::string, Root> usable;
  for (const auto& r : photos.Roots(ctx)) {
    // A root relinked to another path under the same ID drops out here, and prepareRunItem then
    // ignores links to it.
    for (const auto& s : spec.Roots)
      if (s.ID == r.ID && s.Path == r.Path && s.Individual == r.Individual) usable.emplace(r.ID, r);
  }

  const int workers = std::max(1, spec.Workers);
  // With several workers each also runs the encoder's image operation: the resize of a large
  // photo to the network's input then runs in parallel, and the network stays one run at a
  // time. A single worker leaves it to this thread, so that preparing the next photo overlaps
  // the current one's run.
  const bool embedOnWorkers = workers > 1;
  // While the pipeline runs, only the last callback changes the job or reports progress.
  common::runPipeline<RunItem>(
      ctx, {workers, 1, 1},
      [&](const common::Context& child, const auto& push) {
        int64_t after = 0;
        for (;;) {
          std::vector<RunItem> page = runs.PendingRunItems(child, spec.ID, after, catalog::kPendingPage);
          for (auto& item : page) {
            // Read before the item is moved away. Paging by last number rather than by offset
            // skips nothing as finished items leave the pending set.
            after = item.Seq;
            if (!push(std::move(item))) return;
          }
          child.check();
          // A short page is the last one; when the items fill the pages exactly, one more empty
          // page ends the loop.
          if (page.size() < static_cast<size_t>(catalog::kPendingPage)) return;
        }
      },
      [&](const common::Context& child, RunItem& item) {
        PreparedItem p = prepareRunItem(child, photos, embeddings, spec.Space, usable, item);
        // Cancelled: the item stays pending.
        if (embedOnWorkers && !p.Err) embedPrepared(child, encoder, p);
        return p;
      },
      [&](PreparedItem p) {
        ctx.check();
        if (p.Err) std::rethrow_exception(p.Err);
        job.Detail = common::baseName(p.Item.Path);
        progress();
        encodeRunItem(ctx, encoder, ruleList, p);
        // Recorded before it is counted, so an outcome that could not be stored is not reported as
        // processed.
        runs.CompleteRunItem(ctx, spec, p.Item.Seq, p.Result);
        ++job.Processed;
        // Skipped items count as failed too: ten items with one failed and one skipped end as 10
        // processed, 2 failed.
        if (p.Result.State == item_state::Failed || p.Result.State == item_state::Skipped) ++job.Failed;
        progress();
      });
  // Keeps a cancelled run from being labelled finished.
  ctx.check();
  job.Detail = job.Failed > 0 ? kRunFinishedWithIssues : kRunFinished;
}

}  // namespace ondalux::library
