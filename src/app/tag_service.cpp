// Generated tags as the page sees them: the options, which providers are present, the tagging
// job, clearing, the summary and facets, text search, and tagging of freshly imported photos.

#include <memory>
#include <mutex>

#include "app/job_hooks.h"
#include "app/library.h"
#include "app/model_session.h"
#include "app/model_system.h"
#include "app/services.h"
#include "catalog/filters.h"
#include "catalog/settings.h"
#include "catalog/tags.h"
#include "common/error.h"
#include "common/files.h"
#include "library/ocr.h"
#include "library/runner.h"
#include "library/tagging.h"
#include "vision/detector.h"
#include "vision/pack.h"

namespace ondalux::app {

namespace {

using catalog::Job;
using common::Context;
using common::Error;

// A runtime path set in the models wins; vision::RuntimePath() is asked only when that is empty.
std::string runtimeOf(const Library& lib) {
  return lib.models().Runtime.empty() ? vision::RuntimePath() : lib.models().Runtime;
}

// CheckDetector reports a problem by throwing, and this turns its Error into a plain no.
// Exceptions of other types still reach the caller.
bool detectorPresent(const std::string& kind, const std::string& path) {
  try {
    vision::CheckDetector(kind, path);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// A null argument becomes a default Filter, the same one tagLibrary uses for its selection. An
// Error raised while converting becomes BadArguments, so the page's mistake is told apart from a
// failure of the operation.
catalog::Filter filterArg(const Json& a, size_t i) {
  try {
    const Json& v = args::value(a, i);
    return v.is_null() ? catalog::Filter{} : v.get<catalog::Filter>();
  } catch (const common::Error& e) {
    throw BadArguments(e.what());
  }
}

std::shared_ptr<vision::Encoder> activeEncoder(Library& lib) { return lib.model().encoder(); }

// Both detector files are expected in the runtime's own folder: for a runtime /a/b.so, the face
// detector is looked for as /a/, its file name and .onnx. The paths are only built here, not
// checked. Processes points into lib, so the result must not outlive it.
library::TagProviders tagProviders(const Library& lib) {
  library::TagProviders p;
  p.Runtime = runtimeOf(lib);
  std::string folder = common::parentDir(p.Runtime);
  p.Face = folder + "/" + vision::detectorFile("face") + ".onnx";
  p.Animal = folder + "/" + vision::detectorFile("animal") + ".onnx";
  p.OCR = lib.models().OCR ? lib.models().OCR() : library::OCRBinary(lib.environment.Path);
  p.Processes = &lib.processes;
  return p;
}

// Everything is worked out anew on each call. Classification needs an active encoder, the
// detectors must pass their check, and text needs a non-empty OCR path.
Json tagSupport(Library& lib) {
  library::TagProviders p = tagProviders(lib);
  bool classification = activeEncoder(lib) != nullptr;
  return Json{{"classification", classification},
              {"animal", detectorPresent("animal", p.Animal)},
              {"face", detectorPresent("face", p.Face)},
              {"text", !p.OCR.empty()}};
}

}  // namespace

// Options, encoder and tagger are obtained inside the job, after the first progress report, so the
// page sees the loading stage. The default Filter makes the selection, and force is both the job's
// target and the argument that TagAll receives.
Job tagLibrary(Library& lib, bool force) {
  return lib.jobRunner().Start(
      "tags", Json(force), [&lib, force](const Context& ctx, Job& job, const std::function<void()>& progress) {
        job.Detail = "Loading local tag providers";
        progress();
        library::TagOptions options = library::loadTagOptions(ctx, lib.settings());
        library::Tagger tagger(ctx, lib.tags(), activeEncoder(lib), options, tagProviders(lib));
        library::TagAll(ctx, tagger, lib.pages().Selection(ctx, catalog::Filter{}), force, job, progress);
      });
}

void registerTagOperations(Library& lib, OperationTable& ops) {
  ops.add("TagOptions",
          [&lib](const Context& ctx, const Json&) { return Json(library::loadTagOptions(ctx, lib.settings())); });
  ops.add("SaveTagOptions", [&lib](const Context& ctx, const Json& a) {
    library::TagOptions o;
    try {
      o = args::value(a, 0).get<library::TagOptions>();
    } catch (const common::Error& e) {
      throw BadArguments(e.what());
    }
    // Validation comes before Set, so refused options leave the stored ones untouched.
    o.Validate();
    lib.settings().Set(ctx, library::kTagSettingsKey, library::tagOptionsJSON(o));
    return Json();
  });
  ops.add("TagSupport", [&lib](const Context&, const Json&) { return tagSupport(lib); });
  ops.add("TagLibrary", [&lib](const Context&, const Json& a) { return Json(tagLibrary(lib, args::flag(a, 0))); });
  ops.add("ClearTags", [&lib](const Context& ctx, const Json&) {
    lib.jobRunner().Idle([&] { lib.tags().ClearTags(ctx); });
    return Json();
  });
  ops.add("TagSummary", [&lib](const Context& ctx, const Json&) { return Json(lib.tags().TagSummary(ctx)); });
  ops.add("TagFacets", [&lib](const Context& ctx, const Json& a) {
    return Json(lib.tags().TagFacets(ctx, args::flag(a, 1), args::text(a, 2), filterArg(a, 0)));
  });
  ops.add("SearchText", [&lib](const Context& ctx, const Json& a) {
    return Json(lib.tags().SearchText(ctx, args::text(a, 0), args::text(a, 1), filterArg(a, 2)));
  });
  // With "tag during import" on, every photo an import leaves ready is tagged in the same job,
  // after the semantic analysis step registered before this one.
  lib.hooks().ImportSteps.push_back(
      [&lib](const Context& ctx, Job&, const std::function<void()>&) -> library::ImportObserver {
        library::TagOptions options;
        try {
          // The options are read at the start of each import, so a changed setting counts from the
          // next one. If they cannot be read or Auto is off, the empty observer makes startImport
          // leave this step out.
          options = library::loadTagOptions(ctx, lib.settings());
        } catch (const Error&) {
          return {};
        }
        if (!options.Auto) return {};
        std::shared_ptr<library::Tagger> tagger;
        try {
          // Shared ownership keeps the tagger alive as long as any copy of the observer, which
          // startImport does copy.
          tagger = std::make_shared<library::Tagger>(ctx, lib.tags(), activeEncoder(lib), options, tagProviders(lib));
        } catch (const common::Cancelled&) {
          throw;
        } catch (const std::exception& e) {
          // Without a tagger the photos are still imported; the tagging reports its own failure.
          throw library::SkippedStep(e.what());
        }
        // The lock lets one photo at a time into the shared tagger, even if the import calls the
        // observer from several threads.
        auto mu = std::make_shared<std::mutex>();
        return [tagger, mu](const Context& c, const catalog::Photo& photo) {
          std::lock_guard lock(*mu);
          tagger->Tag(c, false, photo);
        };
      });
}

}  // namespace ondalux::app
