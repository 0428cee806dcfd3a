// Rule previews and the review cache over a large library of stored vectors.
//
//   preview       MatchPreview of a new category (its text encoded by the pack) over every
//                 stored vector, and its two parts: building the rule, and ranking plus binning
//   faiss         the same ranking and binning with FAISS's IndexFlatIP: over a prepared index,
//                 and starting from the same blobs read from the catalog
//   suggestions   the review cache's pass over every vector against every rule, rules cached
//   triage        one page of 24 with suggestions, sorted by best match, after that pass
//   catalog       the parts the catalog takes: reading every vector, and the light triage rows
//   mapped        the preview and the read again with the catalog file memory-mapped
//
// Options: --library N (stored vectors, default 100000), --rules N (categories, default 35),
// --rounds N (timed runs of each, default 7; the median is printed). ONDALUX_BENCH_PACK names a
// pack folder; the default is the generated CLIP-shaped pack of the build.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/review.h"
#include "library/rules.h"
#include "vision/encoder.h"
#include "vision/signing.h"

#ifdef ONDALUX_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>
#include <omp.h>
#endif

using namespace ondalux;
using bench::Clock;
using bench::millis;

namespace {

// The median time of ROUNDS runs of F, in milliseconds.
double median(int rounds, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(millis(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int option(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  return fallback;
}

// LIBRARY ready, present, uncategorized photos, each with a vector near one of the rules (three
// in four) or anywhere, at varied norms as an encoder leaves them.
void fill(catalog::Store& store, vision::Encoder& encoder, int library, int ruleCount) {
  common::Context ctx;
  bench::saveRules(store, ruleCount);
  std::vector<vision::Rule> rules = library::LoadRules(ctx, store, encoder);
  const std::string space = encoder.Space();
  const size_t dimension = static_cast<size_t>(encoder.Descriptor().Dimension);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> spread(0.3f, 3.0f), scale(2.0f, 40.0f);
  store.transaction(ctx, [&](SQLite::Database& db) {
    db.exec("INSERT INTO roots(id, path, path_key, individual) VALUES('r', '/bench', '/bench', 0)");
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?, ?, ?, ?, 1, 1, '', 'ready', '', '{}', ?)");
    SQLite::Statement link(db, "INSERT INTO root_photos VALUES('r', ?, ?, '', 1)");
    SQLite::Statement vector(db, "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?)");
    std::vector<float> v(dimension);
    for (int i = 0; i < library; ++i) {
      std::string id = common::newID();
      std::string name = std::to_string(i) + ".jpg";
      catalog::rebind(photo, id, "/bench/" + name, "/bench/" + name, name, static_cast<int64_t>(i)).exec();
      catalog::rebind(link, id, name).exec();
      const bool near = i % 4 != 0;
      const float noise = near ? spread(rng) / std::sqrt(static_cast<float>(dimension)) : 1.0f;
      const float norm = scale(rng);
      for (size_t k = 0; k < dimension; ++k)
        v[k] = norm * ((near ? rules[static_cast<size_t>(i) % rules.size()].Vector[k] : 0.0f) + noise * normal(rng));
      std::string blob = catalog::EncodeVector(v);
      catalog::rebind(vector, id, space);
      catalog::bindBlob(vector, 3, blob);
      vector.exec();
    }
  });
}

#ifdef ONDALUX_HAVE_FAISS
using FaissID = faiss::Index::idx_t;

// Every vector of the space read from the catalog into one matrix, made unit length.
std::vector<float> matrix(catalog::Store& store, const std::string& space, size_t dimension, size_t& rows) {
  std::vector<float> m;
  int64_t after = 0;
  for (;;) {
    auto batch = store.EmbeddingRows(common::Context(), space, after, 2048);
    for (const auto& e : batch) {
      m.resize(m.size() + dimension);
      catalog::DecodeVectorInto(e.Data, std::span<float>(m.data() + m.size() - dimension, dimension));
    }
    if (batch.size() < 2048) break;
  }
  rows = m.size() / dimension;
  faiss::fvec_renorm_L2(dimension, rows, m.data());
  return m;
}

// Orders every vector of INDEX by inner product with Q and bins the distances.
library::Histogram faissHistogram(const faiss::IndexFlatIP& index, const std::vector<float>& q, double limit,
                                  std::vector<float>& scores, std::vector<FaissID>& labels) {
  const auto n = static_cast<FaissID>(index.ntotal);
  index.search(1, q.data(), n, scores.data(), labels.data());
  std::vector<double> distances(static_cast<size_t>(n));
  for (FaissID i = 0; i < n; ++i)
    distances[static_cast<size_t>(i)] = std::sqrt(2.0 * (1.0 - std::clamp(double(scores[i]), -1.0, 1.0)));
  return library::histogramOf(distances, limit);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int library = option(argc, argv, "--library", 100000);
  const int ruleCount = option(argc, argv, "--rules", 35);
  const int rounds = option(argc, argv, "--rounds", 7);
  common::Context ctx;

  const char* packEnv = std::getenv("ONDALUX_BENCH_PACK");
  std::string packDir = packEnv ? packEnv : std::string(ONDALUX_BINARY_DIR) + "/test-packs/clip";
  vision::Pack pack = vision::ValidateDirectory(ctx, packDir, vision::PackKey());
  auto encoder = vision::OpenEncoder(ctx, ONDALUX_ORT_LIBRARY, pack);
  const size_t dimension = static_cast<size_t>(encoder->Descriptor().Dimension);

  std::string work = (std::filesystem::temp_directory_path() / "ondalux-review-bench").string();
  std::filesystem::remove_all(work);
  auto store = catalog::Store::Open(ctx, work);
  auto t = Clock::now();
  fill(*store, *encoder, library, ruleCount);
  std::printf("library: %d vectors of %zu floats, %d rules, %u processors (built in %.1f s)\n", library, dimension,
              ruleCount, std::thread::hardware_concurrency(), millis(t) / 1000);

  catalog::Category draft;
  draft.Name = "draft";
  draft.Query = "a photo of a red dog on the beach";
  draft.CLIP = draft.SigLIP = 1.2;
  library::Histogram h;
  library::MatchPreview(ctx, *store, *store, *encoder, draft);  // warm the page cache once
  double preview = median(rounds, [&] { h = library::MatchPreview(ctx, *store, *store, *encoder, draft); });
  vision::Rule rule;
  double ruleOnly = median(rounds, [&] { rule = library::Rule(ctx, *store, *encoder, draft); });
  double rankOnly = median(rounds, [&] {
    library::histogramOf(library::distancesTo(ctx, *store, encoder->Space(), rule.Vector), rule.Limit);
  });
  std::printf("preview:     %8.1f ms  (rule %.1f ms, ranking and binning %.1f ms; %lld ranked, %lld included)\n",
              preview, ruleOnly, rankOnly, static_cast<long long>(h.Total), static_cast<long long>(h.Included));
  // What the first preview after start-up or a model switch pays: loading the space's matrix.
  size_t walked = 0;
  auto load = [&] {
    store->DropVectors();
    store->WithVectors(ctx, encoder->Space(), dimension, [&](const catalog::VectorView& v) { walked = v.Rows; });
  };
  double walk = median(rounds, load);
  double candidates = median(rounds, [&] { store->TriageCandidates(ctx, encoder->Space(), catalog::Filter{}); });
  std::printf("catalog:     %8.1f ms  loading the matrix of the %zu vectors; %.1f ms for the triage rows\n", walk,
              walked, candidates);

#ifdef ONDALUX_HAVE_FAISS
  {
    size_t rows = 0;
    std::vector<float> m = matrix(*store, encoder->Space(), dimension, rows);
    faiss::IndexFlatIP index(static_cast<FaissID>(dimension));
    index.add(static_cast<FaissID>(rows), m.data());
    std::vector<float> scores(rows);
    std::vector<FaissID> labels(rows);
    double prepared = median(rounds, [&] { faissHistogram(index, rule.Vector, rule.Limit, scores, labels); });
    double fromBlobs = median(rounds, [&] {
      size_t n = 0;
      std::vector<float> fresh = matrix(*store, encoder->Space(), dimension, n);
      faiss::IndexFlatIP ix(static_cast<FaissID>(dimension));
      ix.add(static_cast<FaissID>(n), fresh.data());
      faissHistogram(ix, rule.Vector, rule.Limit, scores, labels);
    });
    std::printf("faiss:       %8.1f ms over a prepared index, %.1f ms from the catalog's blobs (%d threads)\n",
                prepared, fromBlobs, omp_get_max_threads());
    std::printf("ratio:       ranking and binning %.2fx the prepared index, %.2fx FAISS from the blobs\n",
                rankOnly / prepared, rankOnly / fromBlobs);
  }
#else
  std::printf("faiss:       not built (bench/review_bench.sh installs it)\n");
#endif

  // Each round a fresh cache, rules loaded first so that only the pass is timed.
  std::shared_ptr<const library::Scores> scores;
  double pass = 0;
  {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      library::ReviewCache cache;
      cache.Rules(ctx, *store, *store, *encoder);
      auto start = Clock::now();
      scores = cache.score(ctx, *store, *store, *store, *encoder);
      times.push_back(millis(start));
    }
    std::sort(times.begin(), times.end());
    pass = times[times.size() / 2];
  }
  std::printf("suggestions: %8.1f ms  (%zu photos scored against %d rules)\n", pass, scores->ByPhoto.size(), ruleCount);

  library::ReviewCache cache;
  cache.score(ctx, *store, *store, *store, *encoder);
  catalog::Filter best;
  best.Sort = "best";
  library::TriagePage page;
  double triage = median(rounds, [&] {
    page = cache.Triage(ctx, *store, *store, *store, *store, *store, encoder.get(), best, "", "", true);
  });
  catalog::Filter recent;
  double plain = median(
      rounds, [&] { cache.Triage(ctx, *store, *store, *store, *store, *store, encoder.get(), recent, "", "", false); });
  std::printf("triage:      %8.1f ms  a page of %zu of %lld, best match first (%.1f ms newest first, no suggestions)\n",
              triage, page.Cards.size(), static_cast<long long>(page.Total), plain);
  // The page right after one photo leaves the queue and comes back (a manual assignment and its
  // undo): the kept rows follow the two writes, and the page's order is made again.
  {
    const std::string photo = page.Cards.front().Photo.ID;
    const std::string category = store->Categories(ctx).front().ID;
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      store->Assign(ctx, photo, catalog::Assignment{category, true, std::nullopt, ""}, false);
      store->Assign(ctx, photo, catalog::Assignment{"", false, std::nullopt, ""}, false);
      auto start = Clock::now();
      cache.Triage(ctx, *store, *store, *store, *store, *store, encoder.get(), best, "", "", true);
      times.push_back(millis(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("triage:      %8.1f ms  the same page right after an assignment and its undo\n",
                times[times.size() / 2]);
  }

  // What the connection's settings would change: the same load over a memory-mapped catalog
  // (this process only; the program's connection keeps its own settings).
  store->withDB([](SQLite::Database& db) { db.exec("PRAGMA mmap_size = 1073741824"); });
  double mappedWalk = median(rounds, load);
  std::printf("mapped:      %8.1f ms  loading the vectors over a memory-mapped catalog\n", mappedWalk);

  encoder->Close();
  store->Close();
  std::filesystem::remove_all(work);
  return 0;
}
