// Categorisation runs from the page: staging picks, the preview, starting, continuing and
// cancelling runs, and their reports.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "app/categorize_session.h"
#include "app/job_hooks.h"
#include "app/library.h"
#include "app/model_session.h"
#include "app/model_system.h"
#include "app/review_session.h"
#include "app/services.h"
#include "app/shell.h"
#include "catalog/categories.h"
#include "catalog/collections.h"
#include "catalog/embeddings.h"
#include "catalog/exports.h"
#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "catalog/review.h"
#include "catalog/runs.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "library/categorize.h"
#include "library/discover.h"
#include "library/review.h"
#include "library/rules.h"
#include "library/runner.h"
#include "media/formats.h"

namespace ondalux::app {

namespace {

using catalog::Job;
using catalog::Root;
using common::Context;
using common::Error;

constexpr size_t kMaxPicks = 32;
constexpr size_t kMaxPreviewPicks = 32;
// Checked twice in preview(): first for the source ids alone, then for those plus the roots that
// the picks unfold into.
constexpr size_t kMaxPreviewSources = 5000;
constexpr size_t kMaxPreviewAlbums = 100;
constexpr size_t kMaxSourceLabels = 10;

constexpr const char* kChooseKind = "choose folders or photo files";
constexpr const char* kTooManyPickPaths = "choose a folder to categorize more than 5,000 files";
constexpr const char* kNothingStaged = "no available folders or supported photos were selected";
constexpr const char* kTooManyPicks = "remove an earlier selection, or choose a containing folder";
constexpr const char* kSelectToPreview = "select folders, files or albums to preview";
constexpr const char* kTooManySources = "too many sources in one selection";
constexpr const char* kLoadModelFirst = "load a model before previewing a categorization run";
constexpr const char* kPickExpired = "that source selection expired; choose it again";
constexpr const char* kTooManyIndividual = "select a folder to categorize more than 5,000 individual files";
constexpr const char* kSourceGone = "a selected source no longer exists";
constexpr const char* kAlbumGone = "a selected album no longer exists";
constexpr const char* kNoCategories = "create at least one category before starting";
constexpr const char* kSelectionChanged = "the source selection changed; preview it again";
constexpr const char* kWorkerCount = "choose 1, 2, 4 or 8 preparation workers";
constexpr const char* kPreviewAgain = "preview the selection again";
constexpr const char* kModelChanged = "the model changed; preview the selection again";
constexpr const char* kLoadRunModel = "load the model used in this run first";
constexpr const char* kRulesChangedReport = "Category rules changed. Preview a new run to use the updated rules.";

// What the page learns about one staged pick. The roots themselves stay in the session under the
// same ID, and the page sends back only that ID.
struct Pick {
  std::string ID;
  std::string Label;
  int64_t Files = 0;
  int64_t Folders = 0;
};

Json pickJSON(const Pick& p) {
  return Json{{"id", p.ID}, {"label", p.Label}, {"files", p.Files}, {"folders", p.Folders}};
}

// Hands out shared ownership, so a run holding the result keeps its encoder alive whatever the
// model session does later. Callers must test for null, which means no model is loaded.
std::shared_ptr<vision::Encoder> activeEncoder(Library& lib) { return lib.model().encoder(); }

// Dereferences the encoder without a test, so it must be non-null by the time the work runs;
// start() and continueRun() check this in their create callbacks. The rules come from the RunRules
// hook, which registerCategorizeOperations fills in when it is empty.
library::Work runWork(Library& lib, std::shared_ptr<vision::Encoder> encoder) {
  return [&lib, encoder](const Context& ctx, Job& job, const std::function<void()>& progress) {
    library::RunCategorize(ctx, lib.runs(), lib.embeddings(), lib.photos(), lib.jobs(), lib.hooks().RunRules, *encoder,
                           job, progress);
  };
}

// Stands for the run in Launch before the real job is created or continued. A run and its job
// share one ID, which is why report() and CancelCategorize can use the run's ID to reach the job.
Job placeholder(const std::string& id) {
  Job job;
  job.ID = id;
  job.Kind = catalog::kRunKind;
  job.State = catalog::job_state::Running;
  job.Detail = catalog::kPreparingRules;
  return job;
}

Json choose(Library& lib, const std::string& kind) {
  DialogRequest r;
  if (kind == "files") {
    r.Kind = DialogKind::OpenMultiple;
    r.Title = "Choose photos to categorize";
    r.Filters = {FileFilter{"Images", media::dialogPatterns()}};
  } else if (kind == "folder") {
    r.Kind = DialogKind::Folder;
    r.Title = "Choose a folder to categorize";
  } else {
    throw Error(kChooseKind);
  }
  r.CanCreateFolders = true;
  auto chosen = ask(lib, r);
  // An empty answer becomes null here; passed on, it would make stageCategorizePaths throw
  // kNothingStaged.
  if (chosen.empty()) return Json();
  return stageCategorizePaths(lib, chosen);
}

void removePick(Library& lib, const std::string& id) { lib.categorize().unstage(id); }

// Builds the plan that start() later launches. It collects roots and albums into a RunSpec with a
// new ID, lets PreviewRun work out the plan, and leaves that plan in the session. The caller gets
// only the preview part; start() must be given the plan's ID.
library::RunPreview preview(Library& lib, const Context& ctx, const std::vector<std::string>& pickIDs,
                            const std::vector<std::string>& sourceIDs, const std::vector<std::string>& albumIDs) {
  if (pickIDs.empty() && sourceIDs.empty() && albumIDs.empty()) throw Error(kSelectToPreview);
  if (pickIDs.size() > kMaxPreviewPicks || sourceIDs.size() > kMaxPreviewSources || albumIDs.size() > kMaxPreviewAlbums)
    throw Error(kTooManySources);
  std::string space, model;
  // Only two strings are copied out, so the model session has been left before the categorize
  // session is entered. The space is compared again in start(), because the model may change
  // between preview and start.
  lib.model().use([&](const ModelSession::Model& m) {
    if (!m.Encoder) throw Error(kLoadModelFirst);
    space = m.Encoder->Space();
    model = m.Encoder->Descriptor().Name;
  });
  // The ticket is taken before the catalog reads, so a pick staged or removed while they run makes
  // the commit below fail. The earlier plan ends here too: if a later step throws, there is no
  // plan left to start.
  auto begun = lib.categorize().begin(pickIDs);
  if (!begun) throw Error(kPickExpired);
  auto [ticket, pickRoots] = std::move(*begun);
  // One pick can hold thousands of roots, so limiting the pick count is not enough. With 4,000
  // source ids, picks holding 1,000 roots pass and 1,001 are refused. Duplicates still count,
  // because they are dropped only later, in addRoot.
  if (sourceIDs.size() + pickRoots.size() > kMaxPreviewSources) throw Error(kTooManyIndividual);

  std::vector<Root> known = lib.photos().Roots(ctx);
  catalog::RunSpec spec;
  spec.ID = common::newID();
  spec.Space = space;
  spec.Model = model;
  std::set<std::string> paths;
  // Keeps the first root for each path and ignores later ones, so a folder chosen both as a source
  // and as a pick is entered once. The label limit shortens only the list of names; roots beyond
  // the tenth still join the run.
  auto addRoot = [&](const Root& r, bool picked) {
    if (!paths.insert(r.Path).second) return;
    catalog::RunRoot rr;
    static_cast<Root&>(rr) = r;
    rr.Picked = picked;
    spec.Roots.push_back(std::move(rr));
    if (spec.Sources.size() < kMaxSourceLabels) spec.Sources.push_back(common::baseName(r.Path));
  };
  for (const auto& id : sourceIDs) {
    auto it = std::find_if(known.begin(), known.end(), [&](const Root& r) { return r.ID == id; });
    if (it == known.end()) throw Error(kSourceGone);
    addRoot(*it, false);
  }
  for (const auto& p : pickRoots) {
    // A pick whose path is already a library source uses the stored root with its existing ID and
    // is not marked as picked. Only an unknown path keeps the ID it was given at staging.
    auto it = std::find_if(known.begin(), known.end(), [&](const Root& r) { return r.Path == p.Path; });
    if (it != known.end()) addRoot(*it, false);
    else addRoot(p, true);
  }
  std::vector<std::string> albums;
  if (!albumIDs.empty()) {
    std::vector<catalog::Album> all = lib.collections().Albums(ctx);
    for (const auto& id : albumIDs) {
      // Repeated album ids are skipped before the label is added. Albums share the ten labels with
      // the roots: after 8 roots, 5 albums add 2 names, yet all 5 ids go into the plan.
      if (std::find(albums.begin(), albums.end(), id) != albums.end()) continue;
      auto it = std::find_if(all.begin(), all.end(), [&](const catalog::Album& a) { return a.ID == id; });
      if (it == all.end()) throw Error(kAlbumGone);
      albums.push_back(id);
      if (spec.Sources.size() < kMaxSourceLabels) spec.Sources.push_back(it->Name);
    }
  }
  // Stored with the run so that report() can tell whether the rules have changed since; a
  // different revision there means the run cannot be continued.
  spec.Revision = lib.runs().RuleRevision(ctx);
  size_t categories = lib.categories().Categories(ctx).size();
  if (categories == 0) throw Error(kNoCategories);
  spec.RuleCount = static_cast<int>(categories);
  spec.Started = lib.models().Clock->nowMillis();

  library::RunPlan plan = library::PreviewRun(ctx, lib.exportStore(), lib.runs(), albums, std::move(spec));
  // Copied first, because the plan is moved into commit() on the next line.
  library::RunPreview out = plan.Preview;
  // The check runs under the session's lock just before the plan is kept, so a cancelled request
  // leaves no plan behind. False means the ticket is out of date.
  if (!lib.categorize().commit(ticket, std::move(plan), [&] { ctx.check(); })) throw Error(kSelectionChanged);
  return out;
}

// Launches the previewed run. The create callback checks the plan against the current model and
// writes the run's rows; the work then categorizes with the encoder that callback chose. The
// returned job is the one CreateRun made, not the placeholder.
Job start(Library& lib, const std::string& runID, int64_t workers) {
  if (workers != 1 && workers != 2 && workers != 4 && workers != 8) throw Error(kWorkerCount);
  auto created = std::make_shared<Job>();
  // A shared box around the pointer: the work is built before the encoder is known, so it captures
  // the box and the create callback fills it. The callback must therefore finish before the work
  // reads it.
  auto encoder = std::make_shared<std::shared_ptr<vision::Encoder>>();
  // The encoder is fixed when the run is created; the work reads it from here.
  library::Work work = [&lib, encoder](const Context& ctx, Job& job, const std::function<void()>& progress) {
    runWork(lib, *encoder)(ctx, job, progress);
  };
  lib.jobRunner().Launch(
      placeholder(runID),
      [&](const Job&) {
        // Read before the selection's lock, which is never held while taking the model's; under
        // the runner's lock the model cannot change in between.
        std::shared_ptr<vision::Encoder> active = activeEncoder(lib);
        // False when no plan with this ID waits, for instance on a second start of the same run.
        // If the callback throws, as for a changed model, the plan stays and the same ID can be
        // tried again.
        bool launched = lib.categorize().launch(runID, [&](const library::RunPlan& plan) {
          if (!active || active->Space() != plan.Spec.Space) throw Error(kModelChanged);
          *encoder = active;
          // The plan is const here, so the worker count and the real start time go into a copy.
          // The time set in preview() was that of the preview.
          catalog::RunSpec spec = plan.Spec;
          spec.Workers = static_cast<int>(workers);
          spec.Started = lib.models().Clock->nowMillis();
          *created = lib.runs().CreateRun(common::Context(), spec, plan.Items);
        });
        if (!launched) throw Error(kPreviewAgain);
      },
      std::move(work));
  return *created;
}

// Works from the stored run, not from the session's plan, so it needs no preview. The current
// encoder's space is passed along for ContinueRun. Both the page and the resume hook come through
// here; the hook passes "resume" as the action.
Job continueRun(Library& lib, const std::string& runID, const std::string& action) {
  auto created = std::make_shared<Job>();
  auto encoder = std::make_shared<std::shared_ptr<vision::Encoder>>();
  library::Work work = [&lib, encoder](const Context& ctx, Job& job, const std::function<void()>& progress) {
    runWork(lib, *encoder)(ctx, job, progress);
  };
  lib.jobRunner().Launch(
      placeholder(runID),
      [&](const Job&) {
        *encoder = activeEncoder(lib);
        if (!*encoder) throw Error(kLoadRunModel);
        *created = lib.runs().ContinueRun(common::Context(), runID, (*encoder)->Space(), action);
      },
      std::move(work));
  return *created;
}

Json report(Library& lib, const Context& ctx, const std::string& runID) {
  catalog::RunSpec spec = lib.runs().GetRunSpec(ctx, runID);
  Job job = lib.jobs().GetJob(ctx, runID);
  catalog::RunCounts counts = lib.runs().GetRunCounts(ctx, runID);
  std::vector<catalog::RunCategory> categories = lib.runs().RunCategories(ctx, runID);
  int64_t revision = lib.runs().RuleRevision(ctx);
  std::string problem;
  // Changed rules are tested first, because loading the right model would not help then. Just one
  // problem is reported, and an empty text is what makes canContinue true.
  if (revision != spec.Revision) {
    problem = kRulesChangedReport;
  } else {
    auto encoder = activeEncoder(lib);
    if (!encoder || encoder->Space() != spec.Space)
      problem = "Load the same " + spec.Model + " model pack in Settings to continue this run.";
  }
  Json out{
      {"spec", spec}, {"job", job}, {"counts", counts}, {"categories", categories}, {"canContinue", problem.empty()}};
  if (!problem.empty()) out["continuationProblem"] = problem;
  return out;
}

}  // namespace

Json stageCategorizePaths(Library& lib, const std::vector<std::string>& paths) {
  if (paths.size() > library::kMaxAddPaths) throw Error(kTooManyPickPaths);
  std::vector<Root> roots;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    try {
      Root r = library::RecognizePath(p);
      // Compares the recognized path, not the one passed in, so two spellings that resolve to the
      // same path count once.
      if (!seen.insert(r.Path).second) continue;
      r.ID = common::newID();
      r.Available = true;
      roots.push_back(std::move(r));
    } catch (const common::Error&) {
      // Neither a folder nor a supported photo: left out silently.
    }
  }
  if (roots.empty()) throw Error(kNothingStaged);
  Pick pick;
  pick.ID = common::newID();
  // Only a single root gives a label; for several it stays empty and the counts describe the pick.
  if (roots.size() == 1) pick.Label = roots.front().Path;
  // The conditional selects which counter to raise: 3 folders and 2 photos give folders 3 and
  // files 2.
  for (const auto& r : roots) ++(r.Individual ? pick.Files : pick.Folders);
  if (!lib.categorize().stage(pick.ID, std::move(roots), kMaxPicks)) throw Error(kTooManyPicks);
  return pickJSON(pick);
}

// Nothing is returned to the caller, so both outcomes go out as events: the staged pick, or the
// error text.
void dropForCategorize(Library& lib, const std::vector<std::string>& paths) {
  try {
    lib.events.Emit("categorize-pick", stageCategorizePaths(lib, paths));
  } catch (const std::exception& e) {
    lib.events.Emit("import-error", e.what());
  }
}

void registerCategorizeOperations(Library& lib, OperationTable& ops) {
  // Set only when empty, so a hook installed earlier is kept.
  if (!lib.hooks().RunRules) {
    // One rule build shared with triage: the review cache keeps them while categories stay.
    lib.hooks().RunRules = [&lib](const Context& ctx, vision::Encoder& encoder) {
      return lib.review().cache().Rules(ctx, lib.categories(), lib.reviews(), encoder);
    };
  }
  lib.hooks().Resumers[catalog::kRunKind] = [&lib](const Context&, const Job& job) {
    return continueRun(lib, job.ID, "resume");
  };
  ops.add("ChooseCategorizeSources", [&lib](const Context&, const Json& a) { return choose(lib, args::text(a, 0)); });
  ops.add("RemoveCategorizePick", [&lib](const Context&, const Json& a) {
    removePick(lib, args::text(a, 0));
    return Json();
  });
  ops.add("PreviewCategorize", [&lib](const Context& ctx, const Json& a) {
    // A list left out counts as empty; preview() refuses the request only when all three are
    // empty.
    auto list = [&](size_t i) { return args::optionalTexts(a, i).value_or(std::vector<std::string>{}); };
    return Json(preview(lib, ctx, list(0), list(1), list(2)));
  });
  ops.add("StartCategorize",
          [&lib](const Context&, const Json& a) { return Json(start(lib, args::text(a, 0), args::integer(a, 1))); });
  ops.add("ContinueCategorize",
          [&lib](const Context&, const Json& a) { return Json(continueRun(lib, args::text(a, 0), args::text(a, 1))); });
  ops.add("CancelCategorize", [&lib](const Context&, const Json& a) {
    std::string id = args::text(a, 0);
    // A malformed id answers false without reaching the runner.
    return Json(common::ValidID(id) && lib.jobRunner().CancelJob(id));
  });
  ops.add("CategorizeRuns",
          [&lib](const Context& ctx, const Json&) { return Json(lib.jobs().Jobs(ctx, 20, catalog::kRunKind)); });
  ops.add("CategorizeReport", [&lib](const Context& ctx, const Json& a) { return report(lib, ctx, args::text(a, 0)); });
  ops.add("CategorizeIssues", [&lib](const Context& ctx, const Json& a) {
    return Json(lib.runs().RunIssues(ctx, args::text(a, 0), args::text(a, 1), args::integer(a, 2)));
  });
}

}  // namespace ondalux::app
