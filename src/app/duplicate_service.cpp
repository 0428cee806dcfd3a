// Duplicate review as the page sees it: the scan, keep or dismiss decisions and their undo, and
// the side-by-side comparison of two photos.

#include <algorithm>

#include "app/library.h"
#include "app/model_session.h"
#include "app/services.h"
#include "catalog/duplicate_reviews.h"
#include "catalog/embeddings.h"
#include "catalog/filters.h"
#include "library/duplicates.h"
#include "library/runner.h"

namespace ondalux::app {
namespace {

constexpr const char* kIndexFirst = "index photos with a model first";
constexpr const char* kSelectTwo = "select two photos to compare";
constexpr const char* kPhotoGone = "one of these photos is no longer in the library";

// The scan under the active model, while it is held; ACTIVE: a model is loaded.
std::vector<library::DuplicateGroup> scanBy(Library& lib, const common::Context& ctx, const catalog::Filter& filter,
                                            double preset, bool active, const vision::Pack& pack) {
  if (!active) throw common::Error(kIndexFirst);
  // Checked before reading: a refused preset reads nothing.
  if (!library::DuplicatePreset(preset)) throw common::Error(library::kChoosePreset);
  // One row past the limit is enough to refuse a selection that is too large.
  auto embeddings = lib.embeddings().Embeddings(ctx, pack.Space, filter, library::kDuplicateLimit + 1);
  auto groups = library::Duplicates(ctx, embeddings, static_cast<std::size_t>(pack.Descriptor.Dimension), preset);
  auto reviews = lib.duplicateReviews().DuplicateReviews(ctx);
  for (auto& g : groups)
    if (auto it = reviews.find(g.Key); it != reviews.end()) g.Review = it->second;
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    if (a.Photos.size() != b.Photos.size()) return a.Photos.size() > b.Photos.size();
    return a.Photos.front() < b.Photos.front();
  });
  return groups;
}

std::vector<library::DuplicateGroup> scan(Library& lib, const common::Context& ctx, const catalog::Filter& filter,
                                          double preset) {
  // The whole scan holds the model, so it cannot change under it.
  return lib.model().use([&](const ModelSession::Model& model) {
    return scanBy(lib, ctx, filter, preset, model.Encoder != nullptr, model.Pack);
  });
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void registerDuplicateOperations(Library& lib, OperationTable& ops) {
  ops.add("Duplicates", [&lib](const common::Context& ctx, const Json& a) {
    const Json& f = args::value(a, 0);
    catalog::Filter filter;
    try {
      if (!f.is_null()) filter = f.get<catalog::Filter>();
    } catch (const common::Error& e) {
      throw BadArguments(e.what());
    }
    return Json(scan(lib, ctx, filter, args::number(a, 1)));
  });

  ops.add("ReviewDuplicate", [&lib](const common::Context& ctx, const Json& a) {
    std::string key = args::text(a, 0);
    auto ids = args::texts(a, 1);
    std::string action = args::text(a, 2);
    std::string keeper = args::text(a, 3);
    lib.jobRunner().Idle([&] { lib.duplicateReviews().ReviewDuplicate(ctx, key, ids, action, keeper); });
    return Json();
  });

  ops.add("UndoDuplicate", [&lib](const common::Context& ctx, const Json& a) {
    std::string key = args::text(a, 0);
    lib.jobRunner().Idle([&] { lib.duplicateReviews().UndoDuplicate(ctx, key); });
    return Json();
  });

  ops.add("ComparePhotos", [&lib](const common::Context& ctx, const Json& a) {
    auto ids = args::texts(a, 0);
    // Two different photos: a photo is not compared with itself.
    if (ids.size() != 2 || ids[0] == ids[1]) throw common::Error(kSelectTwo);
    auto photos = lib.pages().PhotosByID(ctx, ids);
    if (photos.size() < 2) throw common::Error(kPhotoGone);
    if (photos[0].ID != ids[0]) std::swap(photos[0], photos[1]);
    Json out = Json::array();
    for (const auto& p : photos) out.push_back(Json{{"photo", p}, {"folder", folderOf(p.Path)}});
    return out;
  });
}

}  // namespace ondalux::app
