// Reviewing photos without a category, manual assignment with its undo, the suggestions of one
// photo and the viewer's detail. Changes wait for the runner to be idle; reads may run beside a
// job, but the triage view then goes without suggestions so that no scoring pass competes with
// the job.

#include <string>
#include <vector>

#include "app/library.h"
#include "app/model_session.h"
#include "app/review_session.h"
#include "app/services.h"
#include "catalog/categories.h"
#include "catalog/collections.h"
#include "catalog/embeddings.h"
#include "catalog/filters.h"
#include "catalog/photos.h"
#include "catalog/review.h"
#include "catalog/tags.h"
#include "catalog/vector_space.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "library/review.h"
#include "library/runner.h"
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
    catalog::Photo photo = lib.photos().GetPhoto(ctx, photoID);
    if (uncategorizedOnly && !photo.Category.empty()) throw Error(kAlreadyCategorized);
    catalog::Assignment prior{photo.Category, photo.Manual, photo.Distance, photo.Space};
    lib.collections().Assign(ctx, photo.ID, catalog::Assignment{categoryID, true, std::nullopt, ""}, false);
    lib.review().remember(ReviewSession::Undo{{catalog::PriorAssignment{photo.ID, prior}}});
  });
}

// Assigns every photo of PHOTOIDS to CATEGORYID (empty: none) by hand in one transaction and
// keeps what each had for one Undo of them all.
void assignSelection(Library& lib, const common::Context& ctx, const std::vector<std::string>& photoIDs,
                     const std::string& categoryID) {
  lib.jobRunner().Idle([&] {
    auto prior = lib.collections().AssignMany(ctx, photoIDs, catalog::Assignment{categoryID, true, std::nullopt, ""});
    lib.review().remember(ReviewSession::Undo{std::move(prior)});
  });
}

// Writes the remembered assignment back once; with PHOTOID, only when it is that photo's.
void undoByHand(Library& lib, const common::Context& ctx, const std::string* photoID) {
  lib.jobRunner().Idle([&] {
    bool undone = lib.review().undo(photoID, [&](const ReviewSession::Undo& undo) {
      // One photo keeps the single write, which refuses a photo that is gone.
      if (undo.Photos.size() == 1)
        lib.collections().Assign(ctx, undo.Photos.front().ID, undo.Photos.front().Prior, false);
      else lib.collections().RestoreAssignments(ctx, undo.Photos);
    });
    if (!undone) throw Error(kCannotUndo);
  });
}

// The suggestions of PHOTOID under MODEL, held while they are scored.
Json suggestionsBy(Library& lib, const common::Context& ctx, const std::string& photoID,
                   const ModelSession::Model& model) {
  Json out = Json::array();
  if (!model.Encoder) return out;
  vision::Encoder& encoder = *model.Encoder;
  std::string blob;
  try {
    blob = lib.embeddings().Embedding(ctx, photoID, encoder.Space());
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw Error(kIndexFirst);
  }
  std::vector<float> v = vision::Unit(catalog::DecodeVector(blob, encoder.Descriptor().Dimension));
  std::vector<vision::Match> ranked =
      vision::Rank(v, lib.review().cache().Rules(ctx, lib.categories(), lib.reviews(), encoder));
  for (size_t i = 0; i < ranked.size() && i < library::kSuggestionCount; ++i) out.push_back(ranked[i]);
  return out;
}

Json suggestions(Library& lib, const common::Context& ctx, const std::string& photoID) {
  return lib.model().use([&](const ModelSession::Model& model) { return suggestionsBy(lib, ctx, photoID, model); });
}

Json detail(Library& lib, const common::Context& ctx, const std::string& photoID) {
  catalog::Photo photo = lib.photos().GetPhoto(ctx, photoID);
  std::vector<catalog::Tag> tags = lib.tags().Tags(ctx, photo.ID);
  // Whether the original can be opened now, not what the last scan recorded.
  try {
    media::OpenPhoto(photo.Path);
    photo.Present = true;
  } catch (const std::exception&) {
    photo.Present = false;
  }
  // The folder that holds the file, for the viewer; photo records themselves carry no path.
  return Json{
      {"photo", photo}, {"tags", tags}, {"suggestions", Json::array()}, {"folder", common::parentDir(photo.Path)}};
}

}  // namespace

void registerReviewOperations(Library& lib, OperationTable& ops) {
  ops.add("Triage", [&lib](const common::Context& ctx, const Json& a) {
    catalog::Filter filter = filterArgument(a, 0);
    std::string queue = args::text(a, 1);
    std::string focus = args::text(a, 2);
    // Asked before holding the model: nothing calls into the runner while holding a session.
    bool idle = !lib.jobRunner().Busy();
    return lib.model().use([&](const ModelSession::Model& model) {
      return Json(lib.review().cache().Triage(ctx, lib.categories(), lib.reviews(), lib.vectors(), lib.pages(),
                                              lib.embeddings(), model.Encoder.get(), filter, queue, focus, idle));
    });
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

  ops.add("AssignMany", [&lib](const common::Context& ctx, const Json& a) {
    std::vector<std::string> photoIDs = args::texts(a, 0);
    std::string categoryID = args::text(a, 1);
    assignSelection(lib, ctx, photoIDs, categoryID);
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
