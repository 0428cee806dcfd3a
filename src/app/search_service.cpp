// Semantic search as the page sees it: searching, paging and saving the current search, and
// choosing the reference image. The search is computed once and kept in the Library; pages and
// saves reuse its ranking without encoding or reading the catalog again.

#include <memory>

#include "app/library.h"
#include "app/model_session.h"
#include "app/search_session.h"
#include "app/services.h"
#include "catalog/categories.h"
#include "catalog/collections.h"
#include "catalog/vector_space.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "library/discover.h"
#include "library/runner.h"
#include "library/search.h"
#include "media/formats.h"
#include "media/media.h"

namespace ondalux::app {

namespace {

using common::Context;
using common::Error;

constexpr const char* kInstallModel = "install a model before searching";
constexpr const char* kChooseReference = "choose a reference photo first";
constexpr const char* kModelChanged = "the active model changed; search again";
constexpr const char* kExpired = "search results expired";
constexpr const char* kImageSearch = "[Image Search]";
constexpr const char* kReferenceExample = "Search reference.jpg";
// A saved category carries one cutoff per model family. These two are the starting values, and
// saveSearchCategory overwrites the one that belongs to the active model.
constexpr double kClipCutoff = 1.3;
constexpr double kSigLIPCutoff = 1.369;

// The current search when ID names it; with a CUTOFF to check, only within 0 to 2.
std::shared_ptr<const library::SearchState> current(Library& lib, const std::string& id, std::optional<double> cutoff) {
  auto state = lib.search().current(id);
  if (!state) throw Error(kExpired);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. 0 and 2
  // themselves pass, 2.1 does not.
  if (cutoff && !(*cutoff >= 0 && *cutoff <= 2)) throw Error(kExpired);
  return state;
}

// Works in two separate holds of the model: the first encodes and ranks, the second commits. The
// state stays local until then, so a failure on the way leaves the earlier search current,
// although the query may already have been remembered.
Json search(Library& lib, const Context& ctx, const std::string& description, bool useReference,
            const library::Crop& crop, const catalog::Filter& filter) {
  auto state = std::make_shared<library::SearchState>();
  // Taken once at the start: the shared pointer keeps this image alive and unchanged even if
  // another reference is chosen while the ranking runs.
  std::shared_ptr<const media::Image> chosen = lib.search().reference().Image;
  // Ranked under the model's shared lock, so the encoder stays while the search uses it.
  lib.model().use([&](const ModelSession::Model& model) {
    if (!model.Encoder) throw Error(kInstallModel);
    if (useReference && !chosen) throw Error(kChooseReference);
    vision::Encoder& encoder = *model.Encoder;
    std::shared_ptr<const media::Image> reference = useReference ? chosen : nullptr;
    std::vector<float> query = library::Query(ctx, encoder, description, reference.get(), crop);
    state->Ranks = library::Rank(ctx, lib.vectors(), encoder, query, filter);
    // Text of nothing but spaces trims to empty and is remembered as "[Image Search]". The state
    // keeps the empty text, which is how saveSearchCategory later knows to use its own
    // description.
    state->Query = std::string(common::trimSpace(description));
    lib.collections().Remember(ctx, state->Query.empty() ? kImageSearch : state->Query);
    state->ID = common::newID();
    state->Space = encoder.Space();
    state->Crop = crop;
    state->Reference = std::move(reference);
    state->Cutoff = encoder.Descriptor().Cutoff;
  });
  // Committed only while the model that ranked it is active.
  lib.model().use([&](const ModelSession::Model& model) {
    // The model was released after ranking, so a switch may already have reset the session.
    // Without comparing spaces, this commit would put a ranking of the old space back.
    if (!model.Encoder || model.Encoder->Space() != state->Space) throw Error(kModelChanged);
    lib.search().commit(state);
  });
  // The first page is built from the local state, not looked up again, so it belongs to this
  // search even if another one has replaced it since.
  return Json(state->page(state->Cutoff, true, 0));
}

std::string searchAlbum(Library& lib, const Context& ctx, const std::string& id, const std::string& name, double cutoff,
                        bool adaptive) {
  auto state = current(lib, id, cutoff);
  // The ranking is cut by position: with n = 3 the album receives the photos at ranks 0, 1 and 2,
  // in that order.
  std::size_t n = state->within(cutoff, adaptive);
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(state->Ranks.key(i).ID);
  return lib.collections().AddToAlbum(ctx, name, ids);
}

std::string saveSearchCategory(Library& lib, const Context& ctx, const std::string& id, const std::string& name,
                               const std::string& description, double cutoff) {
  return lib.jobRunner().Idle([&] {
    // A stale ID throws here, before anything is written.
    auto state = current(lib, id, std::nullopt);
    catalog::Category c;
    c.Name = name;
    c.Query = state->Query.empty() ? description : state->Query;
    // Both fields get their defaults first, then the active model's is replaced. With "clip"
    // active and a cutoff of 1.25, the category is saved with CLIP 1.25 and SigLIP 1.369.
    c.CLIP = kClipCutoff;
    c.SigLIP = kSigLIPCutoff;
    (lib.model().current().Pack.Manifest.Model == "clip" ? c.CLIP : c.SigLIP) = cutoff;
    std::string categoryID = lib.categories().SaveCategory(ctx, c);
    // A search by text alone has no example image to store, so the category is complete here.
    if (!state->Reference) return categoryID;
    // The category and its example are two separate writes. If cropping or adding the example
    // fails, the category is deleted again, so the caller never gets an error and a half-saved
    // category together.
    try {
      media::Image region =
          library::CropImage(*state->Reference, state->Crop.X, state->Crop.Y, state->Crop.W, state->Crop.H);
      lib.categories().AddExample(ctx, categoryID, kReferenceExample, media::Preview(region, media::kPreviewSide));
    } catch (const std::exception& e) {
      std::string message = e.what();
      try {
        // A fresh context, because the failure may have been the cancellation of ctx, which would
        // stop this delete as well. If the delete fails too, its message goes on a second line
        // below the first cause.
        lib.categories().DeleteCategory(Context(), categoryID);
      } catch (const std::exception& undo) {
        message += std::string("\n") + undo.what();
      }
      throw Error(message);
    }
    return categoryID;
  });
}

// The session is changed last: a cancelled dialog returns an empty name, and a failed read or
// decode throws, both leaving the previous reference in place.
std::string chooseReference(Library& lib, const Context& ctx) {
  DialogRequest r;
  r.Kind = DialogKind::Open;
  r.Title = "Choose a search reference";
  r.Filters = {FileFilter{"Images", media::dialogPatterns()}};
  r.CanCreateFolders = true;
  auto chosen = ask(lib, r);
  if (chosen.empty() || chosen.front().empty()) return "";
  std::string path = chosenImage(chosen.front());
  std::string bytes = media::Read(ctx, path).Bytes;
  media::DecodedPreview decoded = media::DecodeWithPreview(bytes, path, media::kReferenceSide);
  auto image = std::make_shared<const media::Image>(std::move(decoded.Decoded.Image));
  std::string name = common::baseName(path);
  lib.search().choose(SearchSession::Reference{std::move(image), name, std::move(decoded.Preview)});
  return name;
}

}  // namespace

void registerSearchOperations(Library& lib, OperationTable& ops) {
  ops.add("Search", [&lib](const Context& ctx, const Json& a) {
    const Json& crop = args::value(a, 2);
    const Json& filter = args::value(a, 3);
    // A null filter means the default one, while the crop is converted in every case, even for a
    // search without a reference.
    return search(lib, ctx, args::text(a, 0), args::flag(a, 1), crop.get<library::Crop>(),
                  filter.is_null() ? catalog::Filter{} : filter.get<catalog::Filter>());
  });
  ops.add("SearchPage", [&lib](const Context&, const Json& a) {
    std::string id = args::text(a, 0);
    double cutoff = args::number(a, 1);
    bool adaptive = args::flag(a, 2);
    int64_t offset = args::integer(a, 3);
    // The pointer that current returns lives until the page is built, so a search committed
    // meanwhile cannot free the ranking being read.
    return Json(current(lib, id, cutoff)->page(cutoff, adaptive, offset));
  });
  ops.add("SearchAlbum", [&lib](const Context& ctx, const Json& a) {
    return Json(searchAlbum(lib, ctx, args::text(a, 0), args::text(a, 1), args::number(a, 2), args::flag(a, 3)));
  });
  ops.add("SaveSearchCategory", [&lib](const Context& ctx, const Json& a) {
    return Json(saveSearchCategory(lib, ctx, args::text(a, 0), args::text(a, 1), args::text(a, 2), args::number(a, 3)));
  });
  ops.add("Reference", [&lib](const Context& ctx, const Json&) { return Json(chooseReference(lib, ctx)); });

  // A search ranked in another space means nothing once the model changes, and the matrix of
  // the old space is memory no search will use again.
  lib.model().onChange([&lib] {
    // Runs while the model's lock is held, so nothing here may take that lock again. The search is
    // dropped in any case, the vectors only when a catalog is open.
    lib.search().reset();
    if (lib.db) lib.vectors().DropVectors();
  });
}

}  // namespace ondalux::app
