// Operations on categories and their example images, and the import and export of
// category definitions. Every change waits for the runner to be idle, so a running job never
// sees its rules change under it.

#include <string>
#include <vector>

#include "app/library.h"
#include "app/model_session.h"
#include "app/services.h"
#include "catalog/categories.h"
#include "catalog/definitions.h"
#include "catalog/review.h"
#include "catalog/vector_space.h"
#include "common/error.h"
#include "common/files.h"
#include "library/discover.h"
#include "library/rules.h"
#include "library/runner.h"
#include "media/formats.h"
#include "media/media.h"

namespace ondalux::app {

namespace {

using common::Error;

constexpr size_t kMaxExampleBytes = 16777216;  // 16 MiB: an example is stored in the catalog

// Sets no starting folder and no shortcuts; ask() adds both before the dialog is shown.
DialogRequest openDialog(const std::string& title, FileFilter filter) {
  DialogRequest r;
  r.Kind = DialogKind::Open;
  r.Title = title;
  r.Filters.push_back(std::move(filter));
  return r;
}

}  // namespace

void registerCategoryOperations(Library& lib, OperationTable& ops) {
  ops.add("Categories",
          [&lib](const common::Context& ctx, const Json&) { return Json(lib.categories().Categories(ctx)); });

  ops.add("SaveCategory", [&lib](const common::Context& ctx, const Json& a) {
    const Json& arg = args::value(a, 0);
    // Tested here so that a wrong shape is reported as a bad argument, before the conversion and
    // before the runner is involved.
    if (!arg.is_object()) throw BadArguments("argument 1 must be a category");
    auto c = arg.get<catalog::Category>();
    // Only the catalog write sits inside Idle. The argument is already converted, so a malformed
    // category fails without touching the runner. The other changes in this file follow the same
    // order.
    return Json(lib.jobRunner().Idle([&] { return lib.categories().SaveCategory(ctx, c); }));
  });

  ops.add("DeleteCategory", [&lib](const common::Context& ctx, const Json& a) {
    std::string id = args::text(a, 0);
    lib.jobRunner().Idle([&] { lib.categories().DeleteCategory(ctx, id); });
    return Json();
  });

  ops.add("DeleteCategories", [&lib](const common::Context& ctx, const Json& a) {
    std::vector<std::string> ids = args::texts(a, 0);
    lib.jobRunner().Idle([&] { lib.categories().DeleteCategories(ctx, ids); });
    return Json();
  });

  ops.add("ResetCategories", [&lib](const common::Context& ctx, const Json&) {
    lib.jobRunner().Idle([&] { lib.categories().ResetCategories(ctx); });
    return Json();
  });

  ops.add("ReorderCategories", [&lib](const common::Context& ctx, const Json& a) {
    auto ids = args::texts(a, 0);
    lib.jobRunner().Idle([&] { lib.categories().Reorder(ctx, ids); });
    return Json();
  });

  // The dialog, the read and both checks come before Idle, so the runner is not tied up while the
  // user chooses a file. Only an image that passed them reaches the catalog.
  ops.add("AddExample", [&lib](const common::Context& ctx, const Json& a) {
    std::string categoryID = args::text(a, 0);
    DialogRequest req = openDialog("Choose an example image", FileFilter{"Images", media::dialogPatterns()});
    req.CanCreateFolders = true;
    auto chosen = ask(lib, req);
    if (chosen.empty()) return Json();
    // Throws unless the choice is recognized as a single photo, so a folder is refused before
    // anything is read.
    std::string path = chosenImage(chosen.front());
    std::string bytes = media::Read(ctx, path).Bytes;
    // The limit itself is allowed: 16,777,216 bytes pass and one more is refused. Testing before
    // the decode spares the work of decoding a file that would be turned down anyway.
    if (bytes.size() > kMaxExampleBytes) throw Error("example image exceeds 16 MiB");
    // Only proves that the bytes are an image; the decoded pixels are not kept.
    media::Decode(bytes, path);
    // The catalog gets the bytes and the base name but not the folder, so the example does not
    // depend on the original file staying in place.
    lib.jobRunner().Idle([&] { lib.categories().AddExample(ctx, categoryID, common::baseName(path), bytes); });
    return Json();
  });

  ops.add("RemoveExample", [&lib](const common::Context& ctx, const Json& a) {
    std::string id = args::text(a, 0);
    lib.jobRunner().Idle([&] { lib.categories().RemoveExample(ctx, id); });
    return Json();
  });

  ops.add("ImportCategories", [&lib](const common::Context& ctx, const Json& a) {
    bool siglip = args::flag(a, 0);
    auto chosen = ask(lib, openDialog("Import categories", FileFilter{"YAML", {"*.yaml", "*.yml"}}));
    // No choice answers 0 here, whereas AddExample and ExportCategories answer null.
    if (chosen.empty()) return Json(0);
    // Read under a size limit and before Idle, so an unreadable or too large file fails without
    // involving the runner.
    std::string text = common::smallFile(chosen.front(), catalog::kMaxDefinitionBytes);
    return Json(lib.jobRunner().Idle([&] { return lib.categories().ImportCategories(ctx, text, siglip); }));
  });

  ops.add("ExportCategories", [&lib](const common::Context& ctx, const Json& a) {
    bool siglip = args::flag(a, 0);
    DialogRequest req;
    // openDialog() always asks for an existing file, so the save request is built by hand.
    req.Kind = DialogKind::Save;
    req.Title = "Export categories";
    req.DefaultName = "categories.yaml";
    req.CanCreateFolders = true;
    auto chosen = ask(lib, req);
    if (chosen.empty()) return Json();
    // Only reads the catalog, so it need not wait for a running job.
    common::writeNewFile(chosen.front(), lib.categories().ExportCategories(ctx, siglip));
    return Json();
  });

  // Takes the whole category from the argument, not an id, so edits can be tried before
  // SaveCategory stores them. It changes no category and therefore does not go through Idle.
  ops.add("MatchPreview", [&lib](const common::Context& ctx, const Json& a) {
    const Json& arg = args::value(a, 0);
    if (!arg.is_object()) throw BadArguments("argument 1 must be a category");
    auto c = arg.get<catalog::Category>();
    // The model is held for the whole preview, which keeps the encoder from being replaced under it.
    return lib.model().use([&](const ModelSession::Model& model) {
      if (!model.Encoder) throw Error("install a model first");
      return Json(library::MatchPreview(ctx, lib.categories(), lib.vectors(), *model.Encoder, c));
    });
  });

  ops.add("CategoryGallery", [&lib](const common::Context& ctx, const Json& a) {
    std::string query = args::text(a, 0);
    std::string sort = args::text(a, 1);
    // A missing tag list means no tags, not an error.
    auto tags = args::optionalTexts(a, 2).value_or(std::vector<std::string>{});
    bool allTags = args::flag(a, 3);
    // The page does not send the model; its name is read from the current pack on each call, so
    // the gallery follows a model change.
    std::string model = lib.model().current().Pack.Manifest.Model;
    return Json(lib.reviews().GetCategoryGallery(ctx, query, sort, model, tags, allTags));
  });
}

}  // namespace ondalux::app
