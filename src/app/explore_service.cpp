// The scenes of the Visualize view. Each is computed on the caller's thread from a read of the
// catalog; only the active model's space and size are taken under the service lock.

#include "app/library.h"
#include "app/model_session.h"
#include "app/services.h"
#include "catalog/embeddings.h"
#include "catalog/explore.h"
#include "catalog/tags.h"
#include "library/explore.h"
#include "library/terrain.h"

namespace ondalux::app {

void registerExploreOperations(Library& lib, OperationTable& ops) {
  ops.add("Cluster", [&lib](const common::Context& ctx, const Json& a) {
    catalog::Filter filter;
    try {
      if (const Json& f = args::value(a, 0); !f.is_null()) filter = f.get<catalog::Filter>();
    } catch (const common::Error& e) {
      throw BadArguments(e.what());
    }
    std::string space;
    int dimension = 0;
    lib.model().use([&](const ModelSession::Model& model) {
      if (model.Encoder) {
        space = model.Pack.Space;
        dimension = model.Encoder->Descriptor().Dimension;
      }
    });
    if (dimension == 0) throw common::Error("index photos with a model to form clusters");
    library::Scene scene;
    library::Cluster(ctx, lib.embeddings().Embeddings(ctx, space, filter), std::size_t(dimension), scene);
    return Json(scene);
  });

  ops.add("Nebula", [&lib](const common::Context& ctx, const Json& a) {
    const Json& sources = args::value(a, 0);
    std::vector<std::string> list = sources.is_null() ? std::vector<std::string>{} : args::texts(a, 0);
    library::Scene scene;
    library::Nebula(ctx, lib.tags().TagPhotos(ctx, list), args::integer(a, 1), args::integer(a, 2), scene);
    return Json(scene);
  });

  ops.add("Terrain", [&lib](const common::Context& ctx, const Json& a) {
    // The metadata texts go straight to the terrain's readers as the catalog steps through them.
    library::TerrainBuilder terrain(args::text(a, 0), args::text(a, 1), args::integer(a, 2));
    lib.explore().PhotoMetadata(ctx, [&terrain](std::string_view metadata) { terrain.add(metadata); });
    return Json(terrain.finish());
  });

  ops.add("PhotoMap", [&lib](const common::Context& ctx, const Json& a) {
    library::MapFilter filter;
    try {
      filter = args::value(a, 0).get<library::MapFilter>();
    } catch (const common::Error& e) {
      throw BadArguments(e.what());
    }
    auto places = library::Places(lib.explore().PhotoFacts(ctx));
    std::map<std::string, std::vector<library::PhotoTag>> tags;
    if (!filter.Tag.empty()) tags = lib.tags().TagPhotos(ctx, {});
    return Json(library::Map(ctx, places, filter.Tag.empty() ? nullptr : &tags, filter));
  });
}

}  // namespace ondalux::app
