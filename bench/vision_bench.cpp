// Tokenizer throughput, and ranking one query over a library of stored vectors, compared in the
// same run with FAISS's exact inner-product index. Everything runs on one thread.
//
// Environment: ONDALUX_CLIP_DIR (vocab.json and merges.txt), ONDALUX_SIGLIP_MODEL (a
// tokenizer.model, e.g. from tools/sentencepiece_fixture.py); bench/vision_bench.sh sets both.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/embeddings.h"
#include "vision/tokenizers.h"
#include "vision/vector.h"

#ifdef ONDALUX_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>
#include <omp.h>

using FaissID = faiss::Index::idx_t;
#endif

using namespace ondalux;

namespace {

constexpr std::size_t kPhotos = 100000;
// Every blob, matrix row and index below has this length, so it has to be the same throughout.
constexpr std::size_t kDimension = 768;

// Reads the file in binary mode so the bytes arrive unchanged. A file that cannot be opened gives
// an empty string and no exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Varied captions of the kind users type: a few thousand distinct ones, words recurring.
const std::vector<std::string>& captions() {
  // Built on the first call and shared afterwards. The fixed seed makes both tokenizers work on
  // the same captions in every run.
  static const std::vector<std::string> texts = [] {
    const char* subjects[] = {"a cat",          "two dogs",         "my grandmother",  "the Eiffel Tower",
                              "children",       "a red car",        "snowy mountains", "a birthday cake",
                              "fireworks",      "a sailing boat",   "Café de Flore",   "a tabby kitten",
                              "the old bridge", "a wedding couple", "street food"};
    const char* actions[] = {"sleeping on", "playing near",    "standing in front of", "at",
                             "under",       "beside",          "photographed from",    "walking along",
                             "looking at",  "in the middle of"};
    const char* places[] = {"the sofa",   "a sunny beach",          "the kitchen table", "Lake Geneva at dusk",
                            "the garden", "a crowded market",       "the forest trail",  "New Year's Eve 2019",
                            "the museum", "a rainy street in Tokyo"};
    std::vector<std::string> out;
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
      // The three lists allow 15 x 10 x 10 = 1500 different phrases, so 5000 draws have to repeat
      // some of them.
      std::string t = std::string(subjects[rng() % std::size(subjects)]) + " " + actions[rng() % std::size(actions)] +
                      " " + places[rng() % std::size(places)];
      // Every third caption gets a number from 0 to 999, which adds punctuation and digits to the
      // text.
      if (i % 3 == 0) t += ", photo #" + std::to_string(rng() % 1000);
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

// Shared loop of the tokenizer benchmarks: one caption per iteration, starting over at the end of
// the list. One iteration is one item, so the reported rate is captions per second.
void tokenize(benchmark::State& state, const vision::Tokenizer& tokenizer) {
  const auto& texts = captions();
  std::size_t i = 0;
  for (auto _ : state) {
    // Keeps the compiler from dropping a result that nothing reads.
    benchmark::DoNotOptimize(tokenizer(texts[i]));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CLIPTokenize(benchmark::State& state) {
  // The quoted name is the environment variable, the bare one a macro set at build time that
  // serves as the fallback.
  std::string dir = env("ONDALUX_CLIP_DIR", ONDALUX_CLIP_DIR);
  // The framework may call this function several times while it settles the iteration count. The
  // static tokenizer is loaded once, and before the timed loop.
  static const vision::Tokenizer clip = vision::newCLIP(readFile(dir + "/vocab.json"), readFile(dir + "/merges.txt"));
  tokenize(state, clip);
}
BENCHMARK(BM_CLIPTokenize);

void BM_SigLIPTokenize(benchmark::State& state) {
  std::string path = env("ONDALUX_SIGLIP_MODEL", "");
  if (path.empty()) {
    // Marks the benchmark as failed with a message instead of ending the program. The return is
    // still needed, since SkipWithError does not leave the function.
    state.SkipWithError("set ONDALUX_SIGLIP_MODEL to a tokenizer.model");
    return;
  }
  static const vision::Tokenizer siglip = vision::newSigLIP(readFile(path));
  tokenize(state, siglip);
}
BENCHMARK(BM_SigLIPTokenize);

// The library as the catalog returns it: ids, names and raw (not unit) vector blobs.
struct Library {
  std::vector<catalog::Embedding> rows;
  // Already scaled to unit length, unlike the vectors in the rows.
  std::vector<float> query;
};

// Builds the data on first use from a fixed seed and keeps it for the whole program, so every
// ranking benchmark sees the same vectors and query.
const Library& library() {
  static const Library lib = [] {
    Library l;
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(kDimension);
    l.rows.reserve(kPhotos);
    for (std::size_t i = 0; i < kPhotos; ++i) {
      // The factor 3 keeps the stored vectors far from unit length, so normalising them is real
      // work.
      for (float& x : v) x = normal(rng) * 3.0f;
      char id[40];
      // The index is written in hexadecimal at both ends: row 99999 becomes
      // 0001869f-0000-4000-8000-00000001869f. That is 36 characters and a terminator, which fits
      // the buffer of 40.
      std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", i, i);
      catalog::Embedding e;
      e.ID = id;
      e.Name = "IMG_" + std::to_string(10000 + i) + ".JPG";
      e.Data = catalog::EncodeVector(v);
      l.rows.push_back(std::move(e));
    }
    for (float& x : v) x = normal(rng);
    l.query = vision::Unit(v);
    return l;
  }();
  return lib;
}

// Decodes and normalises each blob into a rule, in row order. The result holds its own vectors,
// about 307 MB of floats for 100,000 rows of 768.
std::vector<vision::Rule> rulesFrom(const Library& lib) {
  std::vector<vision::Rule> rules;
  rules.reserve(lib.rows.size());
  for (const auto& e : lib.rows) {
    rules.push_back(vision::Rule{e.ID, e.Name, vision::Unit(catalog::DecodeVector(e.Data, kDimension)), 0});
  }
  return rules;
}

// Decode, normalise and rank: what a search over the whole library does.
void BM_RankFromBlobs(benchmark::State& state) {
  const Library& lib = library();
  for (auto _ : state) {
    // The rules are rebuilt inside the loop on purpose, so decoding and normalising count towards
    // the time.
    std::vector<vision::Rule> rules = rulesFrom(lib);
    benchmark::DoNotOptimize(vision::Rank(lib.query, rules));
  }
  // One iteration handles the whole library, so the rate is in vectors per second and not in
  // queries.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_RankFromBlobs)->Unit(benchmark::kMillisecond);

// Ranking alone, over vectors already decoded and normalised.
void BM_RankPrepared(benchmark::State& state) {
  const Library& lib = library();
  // Prepared once before the loop and kept across repeated calls, which leaves only Rank in the
  // measurement.
  static const std::vector<vision::Rule> rules = rulesFrom(lib);
  for (auto _ : state) benchmark::DoNotOptimize(vision::Rank(lib.query, rules));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_RankPrepared)->Unit(benchmark::kMillisecond);

#ifdef ONDALUX_HAVE_FAISS

// Fills a matrix the caller has already sized to rows times kDimension; nothing is resized here.
// Row 2 starts at float 1536. All rows are scaled to unit length together at the end, which makes
// an inner product with the unit query a cosine.
void decodeInto(const Library& lib, std::vector<float>& m) {
  for (std::size_t i = 0; i < lib.rows.size(); ++i) {
    catalog::DecodeVectorInto(lib.rows[i].Data, std::span<float>(m.data() + i * kDimension, kDimension));
  }
  faiss::fvec_renorm_L2(kDimension, lib.rows.size(), m.data());
}

std::vector<float> matrixFrom(const Library& lib) {
  std::vector<float> m(lib.rows.size() * kDimension);
  decodeInto(lib, m);
  return m;
}

// The same work with FAISS: decode into one matrix, normalise, index, order every vector.
// The matrix and the index keep their memory from one round to the next, in FAISS's favour.
void BM_FaissFromBlobs(benchmark::State& state) {
  // Holds FAISS to one thread so that the comparison with the ranking above is fair.
  omp_set_num_threads(1);
  const Library& lib = library();
  const auto n = static_cast<FaissID>(lib.rows.size());
  std::vector<float> distances(lib.rows.size());
  std::vector<FaissID> labels(lib.rows.size());
  std::vector<float> m(lib.rows.size() * kDimension);
  faiss::IndexFlatIP index(kDimension);
  // Adding the zeroed matrix once lets the index grow to full size before timing starts.
  index.add(n, m.data());
  for (auto _ : state) {
    decodeInto(lib, m);
    // Empties the index, since adding without it would pile up another 100,000 vectors in each
    // round.
    index.reset();
    index.add(n, m.data());
    // Asking for as many results as there are vectors makes FAISS order the whole library. Both
    // output arrays therefore need one slot per row.
    index.search(1, lib.query.data(), n, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_FaissFromBlobs)->Unit(benchmark::kMillisecond);

// FAISS search alone over a prepared index, returning every vector in order.
void BM_FaissSearch(benchmark::State& state) {
  omp_set_num_threads(1);
  const Library& lib = library();
  const auto n = static_cast<FaissID>(lib.rows.size());
  // Built once and kept between calls. The index stores its own copy of the vectors, so the matrix
  // can be released when the lambda returns.
  static faiss::IndexFlatIP index = [&] {
    faiss::IndexFlatIP ix(kDimension);
    std::vector<float> m = matrixFrom(lib);
    ix.add(n, m.data());
    return ix;
  }();
  std::vector<float> distances(lib.rows.size());
  std::vector<FaissID> labels(lib.rows.size());
  for (auto _ : state) {
    index.search(1, lib.query.data(), n, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_FaissSearch)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

// Expands to the main function that runs the registered benchmarks, so it has to stand outside the
// unnamed namespace.
BENCHMARK_MAIN();
