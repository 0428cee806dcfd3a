#pragma once
// The service's library for the benchmarks that drive its operations: no one answers its dialogs
// or hears its events. Apart from bench_util.h, which benchmarks without the app library include.

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/library.h"
#include "catalog/sql.h"
#include "catalog/store.h"
#include "catalog/store_db.h"
#include "catalog/vector_blob.h"
#include "common/environment.h"
#include "common/util.h"

namespace ondalux::bench {

struct NoDialogs : app::Dialogs {
  std::vector<std::string> Ask(const app::DialogRequest&) override { return {}; }
};

struct NoEvents : app::Events {
  void Emit(const std::string&, const nlohmann::json&) override {}
};

/// The library over the data folder WORK, started as the service starts it.
struct StartedLibrary {
  explicit StartedLibrary(const std::string& work) : lib(dialogs, events, work, common::Environment::current()) {
    lib.ServiceStartup();
  }

  NoDialogs dialogs;
  NoEvents events;
  app::Library lib;
};

/// LIBRARY ready photos in one source, written on the catalog's own connection so that what it
/// keeps in memory follows; the first VECTORS of them get a random vector in SPACE (the same
/// vectors on every run). With NUMBERED the photos' processed times count up from 0, else all 0.
inline void fillLibrary(catalog::Store& store, const std::string& space, std::size_t dimension, int library,
                        int vectors, bool numbered = false) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  store.transaction(common::Context(), [&](SQLite::Database& db) {
    std::string root = common::newID();
    catalog::statement(db, "INSERT INTO roots(id, path, path_key, individual) VALUES(?, '/bench', '/bench', 0)", root)
        .exec();
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?, ?, ?, ?, 1, 1, '', 'ready', '', '{}', ?)");
    SQLite::Statement link(
        db, "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, '', 1)");
    SQLite::Statement vector(db, "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?)");
    std::vector<float> v(dimension);
    for (int i = 0; i < library; ++i) {
      std::string id = common::newID();
      std::string name = std::to_string(i) + ".jpg";
      catalog::rebind(photo, id, "/bench/" + name, "/bench/" + name, name, numbered ? static_cast<int64_t>(i) : 0)
          .exec();
      catalog::rebind(link, root, id, name).exec();
      if (i >= vectors) continue;
      for (auto& x : v) x = normal(rng);
      std::string blob = catalog::EncodeVector(v);
      catalog::rebind(vector, id, space);
      catalog::bindBlob(vector, 3, blob);
      vector.exec();
    }
  });
}

}  // namespace ondalux::bench
