// Operations on sources: adding folders and files, rescanning, resuming, relinking, forgetting,
// locating a single moved photo, and clearing the library.

#include <cstdlib>
#include <optional>
#include <set>

#include "app/job_hooks.h"
#include "app/library.h"
#include "app/services.h"
#include "catalog/exports.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "common/error.h"
#include "library/discover.h"
#include "library/exact_json.h"
#include "library/import.h"
#include "library/runner.h"
#include "media/formats.h"
#include "media/media.h"

namespace ondalux::app {

namespace {

using catalog::Job;
using catalog::Root;
using common::Context;
using common::Error;

// The answer is a list even for a single choice, so callers that want one file take its front. An
// empty list means the user cancelled, and they must test for it first.
std::vector<std::string> browsePhoto(Library& lib, const std::string& title, bool multiple) {
  DialogRequest r;
  r.Kind = multiple ? DialogKind::OpenMultiple : DialogKind::Open;
  r.Title = title;
  r.Filters = {FileFilter{"Images", media::dialogPatterns()}};
  r.CanCreateFolders = true;
  return ask(lib, r);
}

// Reads the stored roots again on each call, so an id forgotten in the meantime gives nothing
// instead of a stale record.
std::optional<Root> registered(Library& lib, const Context& ctx, const std::string& id) {
  for (auto& r : lib.photos().Roots(ctx))
    if (r.ID == id) return r;
  return std::nullopt;
}

Json jobOrNothing(const std::optional<Job>& job) { return job ? Json(*job) : Json(); }

// A cancelled dialog is no error: it answers JSON null and starts no job. Otherwise the chosen
// folder takes the same way as chosen files, through importPaths, and the answer is the started
// job.
Json chooseFolder(Library& lib) {
  DialogRequest r;
  r.Kind = DialogKind::Folder;
  r.Title = "Choose a photo folder";
  r.CanCreateFolders = true;
  auto chosen = ask(lib, r);
  if (chosen.empty()) return Json();
  return Json(importPaths(lib, {chosen.front()}));
}

Json chooseFiles(Library& lib) {
  auto chosen = browsePhoto(lib, "Choose photos", true);
  if (chosen.empty()) return Json();
  return Json(importPaths(lib, chosen));
}

// An empty id means all registered sources, any other id just that one. The roots come fresh from
// the catalog and are already registered, so startImport is told not to register them and its set
// of added sources stays empty.
Job rescan(Library& lib, const Context& ctx, const std::string& id) {
  auto roots = lib.photos().Roots(ctx);
  if (id.empty()) {
    if (roots.empty()) throw Error("add a source first");
    return startImport(lib, roots, false);
  }
  for (const auto& r : roots)
    if (r.ID == id) return startImport(lib, {r}, false);
  throw Error("source was removed");
}

// An import is started anew from the sources in its stored target. For any other kind the function
// filed under that kind in Resumers takes over, and a kind without one is refused.
Job resume(Library& lib, const Context& ctx, const std::string& id) {
  Job job;
  try {
    job = lib.jobs().GetJob(ctx, id);
  } catch (const common::NoRows&) {
    throw Error("unknown job");
  }
  if (job.State == catalog::job_state::Completed || job.State == catalog::job_state::Running)
    throw Error("job is not resumable");
  if (job.Kind == "import") {
    std::vector<Root> sources;
    try {
      // The target is the JSON list of sources that startImport handed to the runner, so writing
      // and reading must keep the same format. Text that cannot be parsed fails here, before a new
      // job starts.
      sources = library::parseExactJSON(job.Target).get<std::vector<Root>>();
    } catch (const std::exception& e) {
      throw Error(common::wrapMessage("job target", e.what()));
    }
    // A source relinked since then is scanned at its new path.
    auto roots = lib.photos().Roots(ctx);
    // Sources are matched by ID. One that is no longer registered matches nothing, keeps the
    // record from the target and goes to AddRoots again, because registering is true below.
    for (auto& s : sources) {
      for (const auto& r : roots)
        if (r.ID == s.ID) s = r;
    }
    return startImport(lib, sources, true);
  }
  if (auto it = lib.hooks().Resumers.find(job.Kind); it != lib.hooks().Resumers.end()) return it->second(ctx, job);
  throw Error("start this operation again from its screen");
}

// Nothing is returned both for an unknown id and for a cancelled dialog, and the page receives
// null for either.
std::optional<Job> relink(Library& lib, const Context& ctx, const std::string& id) {
  auto root = registered(lib, ctx, id);
  if (!root) return std::nullopt;
  auto chosen =
      root->Individual ? browsePhoto(lib, "Locate the original", false) : askForFolder(lib, "Locate the photo folder");
  if (chosen.empty()) return std::nullopt;
  std::string path = chosen.front();
  // id and path are copied into the work so that it does not depend on this call's locals. lib is
  // held by reference and must outlive the job.
  return lib.jobRunner().Start("relink", Json(id), [&lib, id, path](const Context& c, Job& job, const auto& progress) {
    job.Detail = "Checking original file hashes";
    progress();
    library::Relink(c, lib.photos(), id, path);
    job.Detail = "Source relinked";
  });
}

void locateOriginal(Library& lib, const Context& ctx, const std::string& photoID) {
  auto chosen = browsePhoto(lib, "Choose the original photo or its exported copy", false);
  if (chosen.empty()) return;
  Root file;
  try {
    file = library::RecognizePath(chosen.front());
  } catch (const common::Error&) {
    throw Error("select the original image");
  }
  if (!file.Individual) throw Error("select the original image");
  // The dialog and the path check come first, so the runner is not held while the user is
  // choosing. Only the reading, checking and storing run under Idle, apart from the jobs.
  lib.jobRunner().Idle([&] {
    catalog::Photo photo = lib.photos().GetPhoto(ctx, photoID);
    media::ReadResult read = media::Read(ctx, file.Path);
    // The digest and the preview are both made from the one read in memory, so they describe the
    // same bytes even if the file changes meanwhile.
    std::string digest = media::SHA(read.Bytes);
    // A photo with no digest on record has nothing to compare, so the file passes here. A mismatch
    // throws before AttachReplacement and leaves the catalog entry as it was.
    if (!photo.Digest.empty() && digest != photo.Digest) throw Error("the file does not match the original checksum");
    media::Decoded decoded = media::DecodeForPreview(read.Bytes, file.Path, media::kThumbnailSide);
    std::string thumb = media::Preview(decoded.Image, media::kThumbnailSide);
    catalog::Photo facts;
    facts.Size = read.Info.Size;
    facts.Modified = read.Info.Modified;
    facts.Digest = digest;
    facts.Metadata = decoded.Metadata;
    lib.photos().AttachReplacement(ctx, photoID, file.Path, facts, thumb);
  });
}

}  // namespace

// The limit counts the paths as given, before unusable ones are dropped. Of three paths with one
// unsupported, two sources are imported; if none is left, the call throws instead of starting an
// empty job.
Job importPaths(Library& lib, const std::vector<std::string>& paths) {
  if (paths.size() > library::kMaxAddPaths) throw Error(library::kTooManyPaths);
  std::vector<Root> sources;
  for (const auto& p : paths) {
    try {
      sources.push_back(library::RecognizePath(p));
    } catch (const common::Error&) {
      // Anything that is neither a folder nor a supported photo is left out silently.
    }
  }
  if (sources.empty()) throw Error(library::kNothingSelected);
  return startImport(lib, sources, true);
}

Job startImport(Library& lib, const std::vector<Root>& sources, bool registering) {
  return lib.jobRunner().Start(
      "import", Json(sources),
      [&lib, sources, registering](const Context& ctx, Job& job, const std::function<void()>& progress) {
        std::vector<Root> roots = sources;
        std::set<std::string> added;  // sources not registered before this job
        if (registering) {
          catalog::StoredRoots stored = lib.photos().AddRoots(ctx, sources);
          roots = std::move(stored.Roots);
          added = std::move(stored.Added);
        }
        std::vector<library::ImportObserver> steps;
        std::string skipped;
        // Each step is prepared once per import. It may return an observer, return an empty one to
        // stay out, or throw SkippedStep, which counts as one failure and lets the import go on.
        // If several are skipped, the last message is kept.
        for (const auto& prepare : lib.hooks().ImportSteps) {
          try {
            if (auto observer = prepare(ctx, job, progress)) steps.push_back(std::move(observer));
          } catch (const library::SkippedStep& e) {
            ++job.Failed;
            job.Detail = skipped = e.what();
            progress();
          }
        }
        library::ImportObserver observer;
        if (!steps.empty()) {
          // The steps run one after another for each photo, in the order they were registered. The
          // list is copied, so the observer does not rely on the local one.
          observer = [steps](const Context& c, const catalog::Photo& p) {
            for (const auto& s : steps) s(c, p);
          };
        }
        library::Import(ctx, lib.photos(), lib.exportStore(), job, progress, roots, observer, added);
        // The photos are in; what the import left undone is the news.
        if (!skipped.empty()) job.Detail = skipped;
      });
}

// The handlers keep a reference to lib, so it must outlive the table. Forgetting a source and
// clearing the library go through Idle because a running import works on the same records.
void registerSourceOperations(Library& lib, OperationTable& ops) {
  ops.add("Sources", [&lib](const Context& ctx, const Json&) { return Json(lib.photos().Roots(ctx)); });
  ops.add("ChooseFolder", [&lib](const Context&, const Json&) { return chooseFolder(lib); });
  ops.add("ChooseFiles", [&lib](const Context&, const Json&) { return chooseFiles(lib); });
  ops.add("Rescan", [&lib](const Context& ctx, const Json& a) { return Json(rescan(lib, ctx, args::text(a, 0))); });
  ops.add("Resume", [&lib](const Context& ctx, const Json& a) { return Json(resume(lib, ctx, args::text(a, 0))); });
  ops.add("Relink",
          [&lib](const Context& ctx, const Json& a) { return jobOrNothing(relink(lib, ctx, args::text(a, 0))); });
  ops.add("ForgetSource", [&lib](const Context& ctx, const Json& a) {
    std::string id = args::text(a, 0);
    lib.jobRunner().Idle([&] { lib.photos().ForgetRoot(ctx, id); });
    return Json();
  });
  ops.add("LocateOriginal", [&lib](const Context& ctx, const Json& a) {
    locateOriginal(lib, ctx, args::text(a, 0));
    return Json();
  });
  ops.add("CheckOriginal", [&lib](const Context& ctx, const Json& a) {
    catalog::Photo p = lib.photos().GetPhoto(ctx, args::text(a, 0));
    return Json("ondalux://asset/" + p.ID);
  });
  ops.add("ClearLibrary", [&lib](const Context& ctx, const Json&) {
    lib.jobRunner().Idle([&] { lib.photos().ClearLibrary(ctx); });
    return Json();
  });
}

}  // namespace ondalux::app
