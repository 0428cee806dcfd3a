// Semantic search over a large library.
//
//   Search        the operation end to end: the text encoded by the pack, the ranking, the
//                 history entry and the first page of 60; warm (the matrix already loaded)
//   first Search  the same right after start-up, which reads the space into the matrix once
//   SearchPage    another cutoff over the stored ranking
//   ranking       library::Rank (every photo, in order) beside FAISS IndexFlatIP::search with
//                 k = 1,000 over a copy of the same unit matrix, one query each, side by side
//   memory        the matrix's bytes against photos × dimension × 4
//
// Options: --library N (photos with a stored vector, default 100000), --rounds N (default 30).
// ONDALUX_BENCH_PACK names a pack folder; the default is the generated CLIP-shaped pack.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "app/library.h"
#include "app/services.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/search.h"
#include "vision/encoder.h"
#include "vision/signing.h"

#ifdef ONDALUX_HAVE_FAISS
#include <faiss/IndexFlat.h>
#endif

using namespace ondalux;
using bench::Clock;
using bench::millis;
using bench::packKey;
using Json = nlohmann::json;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct NoDialogs : app::Dialogs {
  std::vector<std::string> Ask(const app::DialogRequest&) override { return {}; }
};
struct NoEvents : app::Events {
  void Emit(const std::string&, const Json&) override {}
};

// LIBRARY photos with random vectors in SPACE, written on the catalog's own connection.
void fill(catalog::Store& store, const std::string& space, std::size_t dimension, int library) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  store.transaction(common::Context(), [&](SQLite::Database& db) {
    std::string root = common::newID();
    catalog::statement(db, "INSERT INTO roots(id, path, path_key, individual) VALUES(?, '/bench', '/bench', 0)", root)
        .exec();
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?, ?, ?, ?, 1, 1, '', 'ready', '', '{}', 0)");
    SQLite::Statement link(
        db, "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, '', 1)");
    SQLite::Statement vector(db, "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?)");
    std::vector<float> v(dimension);
    for (int i = 0; i < library; ++i) {
      std::string id = common::newID();
      std::string name = std::to_string(i) + ".jpg";
      catalog::rebind(photo, id, "/bench/" + name, "/bench/" + name, name).exec();
      catalog::rebind(link, root, id, name).exec();
      for (auto& x : v) x = normal(rng);
      std::string blob = catalog::EncodeVector(v);
      catalog::rebind(vector, id, space);
      catalog::bindBlob(vector, 3, blob);
      vector.exec();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  int library = 100000, rounds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--library") library = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string packDir = bench::benchPackDir(ONDALUX_BINARY_DIR);
  const std::string work = bench::makeWorkDir("search");
  if (work.empty()) return 1;
  int code = 0;
  try {
    common::Context ctx;
    NoDialogs dialogs;
    NoEvents events;
    app::Library lib(dialogs, events, work, common::Environment::current());
    lib.ServiceStartup();
    vision::Pack pack = vision::ValidateDirectory(ctx, packDir, packKey(packDir));
    auto encoder = vision::OpenEncoder(ctx, ONDALUX_ORT_LIBRARY, pack);
    const auto dimension = static_cast<std::size_t>(encoder->Descriptor().Dimension);
    {
      std::unique_lock lock(lib.mu);
      lib.encoder = encoder;
      lib.active = pack;
    }
    fill(lib.store(), encoder->Space(), dimension, library);
    std::printf("pack: %s (%s, %zu dimensions), %d photos, %d rounds, %d usable processors\n", packDir.c_str(),
                pack.Descriptor.ID.c_str(), dimension, library, rounds, common::usableProcessors());

    const Json query = Json::array({"a photo of something red", false, nullptr, nullptr});
    auto t = Clock::now();
    Json first = lib.operations().call(ctx, "Search", query);
    const double cold = millis(t);
    std::vector<double> searches, pages, encodes;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      first = lib.operations().call(ctx, "Search", query);
      searches.push_back(millis(t));
      t = Clock::now();
      lib.operations().call(ctx, "SearchPage", Json::array({first["id"], 1.0 + 0.01 * (r % 40), r % 2 == 0, 60}));
      pages.push_back(millis(t));
      t = Clock::now();
      encoder->Text(ctx, "a photo of something red");
      encodes.push_back(millis(t));
    }
    std::printf("Search (end to end, warm): %.1f ms median (target < 60: %s); text encoding alone %.1f ms\n",
                median(searches), median(searches) < 60 ? "met" : "not met", median(encodes));
    std::printf("first Search after start-up (reads the matrix): %.0f ms\n", cold);
    std::printf("SearchPage: %.3f ms median (target < 15: %s)\n", median(pages),
                median(pages) < 15 ? "met" : "not met");
    std::printf("matrix: %.1f MiB for %zu bytes of vectors (%.3f×; limit 1.1×)\n",
                double(lib.store().VectorBytes()) / 1048576.0, std::size_t(library) * dimension * 4,
                double(lib.store().VectorBytes()) / double(std::size_t(library) * dimension * 4));

    std::vector<float> q = vision::Unit(encoder->Text(ctx, "a photo of something red"));
    std::vector<double> ours;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      library::Ranking ranking = library::Rank(ctx, lib.store(), *encoder, q, catalog::Filter{});
      ours.push_back(millis(t));
      if (ranking.size() != std::size_t(library)) std::printf("ranked %zu\n", ranking.size());
    }
    std::printf("ranking, library::Rank (all %d in order): %.2f ms median\n", library, median(ours));
#ifdef ONDALUX_HAVE_FAISS
    faiss::IndexFlatIP index(static_cast<int>(dimension));
    lib.store().WithVectors(ctx, encoder->Space(), dimension, [&](const catalog::VectorView& m) {
      index.add(static_cast<faiss::Index::idx_t>(m.Rows), m.Data);
    });
    const faiss::Index::idx_t k = 1000;
    std::vector<float> distances(k);
    std::vector<faiss::Index::idx_t> labels(k);
    std::vector<double> theirs;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      index.search(1, q.data(), k, distances.data(), labels.data());
      theirs.push_back(millis(t));
    }
    std::printf("ranking, FAISS IndexFlatIP k = %lld: %.2f ms median\n", static_cast<long long>(k), median(theirs));
    std::printf("ours / FAISS: %.2f× (target ≤ 1.2×: %s)\n", median(ours) / median(theirs),
                median(ours) / median(theirs) <= 1.2 ? "met" : "not met");
#else
    std::printf("FAISS not found: no reference (bench/search_bench.sh installs it)\n");
#endif
    lib.ServiceShutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "search_bench: %s\n", e.what());
    code = 1;
  }
  std::filesystem::remove_all(work);
  return code;
}
