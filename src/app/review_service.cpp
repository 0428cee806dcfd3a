// Reviewing photos without a category, manual assignment with its undo, the suggestions of one
// photo and the viewer's detail. Changes wait for the runner to be idle; reads may run beside a
// job, but the triage view then goes without suggestions so that no scoring pass competes with
// the job.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/library.h"
#include "app/services.h"
#include "catalog/embeddings.h"
#include "common/error.h"
#include "common/util.h"
#include "media/media.h"

namespace ondalux::app {

namespace {

using common::Error;

constexpr const char* kChooseCategory = "choose a category";
constexpr const char* kAlreadyCategorized = "this photo already has a category; refresh the review";
constexpr const char* kInvalidPhoto = "invalid photo";
constexpr const char* kCannotUndo = "that assignment can no longer be undone here";
constexpr const char* kIndexFirst = "index this photo with the active model first";

catalog::Filter filterArgument(const Json& a, size_t i) {
  try {
    return args::value(a, i).get<catalog::Filter>();
  } catch (const common::Error& e) {
    throw BadArguments(e.what());
  }
}

// Writes a manual assignment of PHOTOID to CATEGORYID (empty: none) and keeps what it replaced
// for Undo. With UNCATEGORIZEDONLY a photo that has a category by now is refused.
void assignByHand(Library& lib, const common::Context& ctx, const std::string& photoID, const std::string& categoryID,
                  bool uncategorizedOnly) {
  lib.jobRunner().Idle([&] {
    catalog::Photo photo = lib.store().GetPhoto(ctx, photoID);
    if (uncategorizedOnly && !photo.Category.empty()) throw Error(kAlreadyCategorized);
    catalog::Assignment prior{photo.Category, photo.Manual, photo.Distance, photo.Space};
    lib.store().Assign(ctx, photo.ID, catalog::Assignment{categoryID, true, std::nullopt, ""}, false);
    std::unique_lock lock(lib.mu);
    lib.undoAssignment = Library::UndoAssignment{photo.ID, prior};
  });
}

// Writes the remembered assignment back once; with PHOTOID, only when it is that photo's.
void undoByHand(Library& lib, const common::Context& ctx, const std::string* photoID) {
  lib.jobRunner().Idle([&] {
    std::unique_lock lock(lib.mu);
    if (!lib.undoAssignment || (photoID && lib.undoAssignment->ID != *photoID)) throw Error(kCannotUndo);
    lib.store().Assign(ctx, lib.undoAssignment->ID, lib.undoAssignment->Prior, false);
    lib.undoAssignment.reset();
  });
}

Json suggestions(Library& lib, const common::Context& ctx, const std::string& photoID) {
  std::shared_lock lock(lib.mu);
  Json out = Json::array();
  if (!lib.encoder) return out;
  vision::Encoder& encoder = *lib.encoder;
  std::string blob;
  try {
    blob = lib.store().Embedding(ctx, photoID, encoder.Space());
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw Error(kIndexFirst);
  }
  std::vector<float> v = vision::Unit(catalog::DecodeVector(blob, encoder.Descriptor().Dimension));
  std::vector<vision::Match> ranked = vision::Rank(v, lib.review.Rules(ctx, lib.store(), lib.store(), encoder));
  for (size_t i = 0; i < ranked.size() && i < library::kSuggestionCount; ++i) out.push_back(ranked[i]);
  return out;
}

Json detail(Library& lib, const common::Context& ctx, const std::string& photoID) {
  catalog::Photo photo = lib.store().GetPhoto(ctx, photoID);
  std::vector<catalog::Tag> tags = lib.store().Tags(ctx, photo.ID);
  // Whether the original can be opened now, not what the last scan recorded.
  try {
    media::OpenPhoto(photo.Path);
    photo.Present = true;
  } catch (const std::exception&) {
    photo.Present = false;
  }
  return Json{{"photo", photo}, {"tags", tags}, {"suggestions", Json::array()}};
}

}  // namespace

void registerReviewOperations(Library& lib, OperationTable& ops) {
  ops.add("Triage", [&lib](const common::Context& ctx, const Json& a) {
    catalog::Filter filter = filterArgument(a, 0);
    std::string queue = args::text(a, 1);
    std::string focus = args::text(a, 2);
    // Asked before taking mu: nothing calls into the runner while holding it.
    bool idle = !lib.jobRunner().Busy();
    std::shared_lock lock(lib.mu);
    catalog::Store& store = lib.store();
    return Json(
        lib.review.Triage(ctx, store, store, store, store, store, lib.encoder.get(), filter, queue, focus, idle));
  });

  ops.add("AssignUncategorized", [&lib](const common::Context& ctx, const Json& a) {
    std::string photoID = args::text(a, 0);
    std::string categoryID = args::text(a, 1);
    if (categoryID.empty()) throw Error(kChooseCategory);
    assignByHand(lib, ctx, photoID, categoryID, true);
    return Json();
  });

  ops.add("UndoTriageAssignment", [&lib](const common::Context& ctx, const Json& a) {
    std::string photoID = args::text(a, 0);
    if (!common::ValidID(photoID)) throw Error(kInvalidPhoto);
    undoByHand(lib, ctx, &photoID);
    return Json();
  });

  ops.add("Assign", [&lib](const common::Context& ctx, const Json& a) {
    std::string photoID = args::text(a, 0);
    std::string categoryID = args::text(a, 1);
    assignByHand(lib, ctx, photoID, categoryID, false);
    return Json();
  });

  ops.add("Undo", [&lib](const common::Context& ctx, const Json&) {
    undoByHand(lib, ctx, nullptr);
    return Json();
  });

  ops.add("Suggestions",
          [&lib](const common::Context& ctx, const Json& a) { return suggestions(lib, ctx, args::text(a, 0)); });

  ops.add("Detail", [&lib](const common::Context& ctx, const Json& a) { return detail(lib, ctx, args::text(a, 0)); });
}

}  // namespace ondalux::app
