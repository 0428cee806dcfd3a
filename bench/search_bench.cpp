// Semantic search over a large library.
//
//   Search        the operation end to end: the text encoded by the pack, the ranking, the
//                 history entry and the first page of 60; warm (the matrix already loaded)
//   first Search  the same right after start-up, which reads the space into the matrix once
//   SearchPage    another cutoff over the stored ranking
//   ranking       library::Rank (every photo, in order) beside FAISS IndexFlatIP::search with
//                 k = 1,000 over a copy of the same unit matrix, one query each, side by side
//   memory        the matrix's bytes against photos × dimension × 4
//   numpy         bench/search_reference.py over a copy of the same matrix, in a child on the same
//                 cores with OpenBLAS on as many threads: the full ranking (dot + argsort) beside
//                 Search, dot + 40 bins beside MatchPreview, and their answers checked against
//                 Rank's and MatchPreview's
//   CPU           the process's processor time per Search (threads that spin show here)
//
// Options: --library N (photos with a stored vector, default 100000), --rounds N (default 30).
// ONDALUX_BENCH_PACK names a pack folder; the default is the generated CLIP-shaped pack.
// ONDALUX_BENCH_PYTHON names the Python with numpy (default /usr/bin/python3).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "bench_util.h"
#include "app/library.h"
#include "app/model_session.h"
#include "app/services.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/rules.h"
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

// Taking the vector by value lets the sort leave the caller's samples in the order they were
// measured. For an even count it picks the upper of the two middle values: 30 samples give index
// 15, the 16th smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double processorMillis() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void writeFloats(const std::string& path, const float* data, std::size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(n * sizeof(float)));
}

// The numpy side as a child process that answers one request a line (see search_reference.py).
class Reference {
public:
  Reference(const std::vector<std::string>& argv, int threads) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
      ::setenv("OPENBLAS_NUM_THREADS", std::to_string(threads).c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = ::fdopen(toChild[1], "w");
    from_ = ::fdopen(fromChild[0], "r");
  }
  ~Reference() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  std::string ask(const std::string& request) {
    std::fprintf(to_, "%s\n", request.c_str());
    std::fflush(to_);
    return line();
  }
  std::string line() {
    std::string out;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) out += static_cast<char>(c);
    if (out.empty()) throw std::runtime_error("the numpy reference stopped answering");
    return out;
  }
  double time(const char* work) { return std::stod(ask(work)); }

private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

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
    bench::StartedLibrary started(work);
    app::Library& lib = started.lib;
    vision::Pack pack = vision::ValidateDirectory(ctx, packDir, packKey(packDir));
    auto encoder = vision::OpenEncoder(ctx, ONDALUX_ORT_LIBRARY, pack);
    const auto dimension = static_cast<std::size_t>(encoder->Descriptor().Dimension);
    lib.model().replace(encoder, pack);
    bench::fillLibrary(lib.store(), encoder->Space(), dimension, library, library);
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

    // The numpy reference on the same cores, over a copy of the same matrix, timed in turns
    // with the product's rounds so that both see the same load.
    catalog::Category category;
    category.Name = "preview";
    category.Query = "a photo of something red";
    category.CLIP = category.SigLIP = 1.0;
    const Json preview =
        Json::array({Json{{"name", category.Name}, {"query", category.Query}, {"clip", 1.0}, {"siglip", 1.0}}});
    const std::vector<float> ranked = vision::Unit(q);  // what Rank compares with
    const vision::Rule rule = library::Rule(ctx, lib.store(), *encoder, category);
    std::size_t rows = 0;
    lib.store().WithVectors(ctx, encoder->Space(), dimension, [&](const catalog::VectorView& m) {
      rows = m.Rows;
      writeFloats(work + "/matrix.f32", m.Data, m.Rows * m.Dimension);
    });
    writeFloats(work + "/query.f32", ranked.data(), ranked.size());
    writeFloats(work + "/rule.f32", rule.Vector.data(), rule.Vector.size());
    const char* python = std::getenv("ONDALUX_BENCH_PYTHON");
    const int top = 1000;
    const int threads = common::usableProcessors();
    Reference ref(
        {python && *python ? python : "/usr/bin/python3",
         std::string(ONDALUX_SOURCE_DIR) + "/bench/search_reference.py", work + "/matrix.f32", std::to_string(rows),
         std::to_string(dimension), work + "/query.f32", work + "/rule.f32", std::to_string(top)},
        threads);
    std::vector<double> searchTurns, rankingTurns, previewTurns, numpyRanking, numpyDot, numpyPreview;
    Json histogram;
    double cpu = 0, wall = 0;
    for (int r = 0; r < rounds; ++r) {
      const double cpuBefore = processorMillis();
      t = Clock::now();
      lib.operations().call(ctx, "Search", query);
      searchTurns.push_back(millis(t));
      cpu += processorMillis() - cpuBefore;
      wall += searchTurns.back();
      numpyRanking.push_back(ref.time("ranking"));
      t = Clock::now();
      library::Rank(ctx, lib.store(), *encoder, q, catalog::Filter{});
      rankingTurns.push_back(millis(t));
      numpyDot.push_back(ref.time("dot"));
      t = Clock::now();
      histogram = lib.operations().call(ctx, "MatchPreview", preview);
      previewTurns.push_back(millis(t));
      numpyPreview.push_back(ref.time("preview"));
    }
    std::printf("processor time per Search: %.1f ms over %.1f ms (%.2f processors busy)\n", cpu / rounds, wall / rounds,
                cpu / wall);

    // The answers: Rank's order against numpy's, where a place may hold another photo only when
    // the two lie within float32 rounding of each other, and the preview's bins against numpy's.
    std::vector<uint32_t> theirTop;
    std::vector<int64_t> theirBins;
    int64_t edges = 0;
    for (std::string l = ref.ask("answers"); l != "end"; l = ref.line()) {
      std::istringstream in(l);
      std::string name;
      in >> name;
      if (name == "top")
        for (uint32_t v; in >> v;) theirTop.push_back(v);
      else if (name == "bins")
        for (int64_t v; in >> v;) theirBins.push_back(v);
      else if (name == "edges") in >> edges;
    }
    std::filesystem::remove(work + "/matrix.f32");
    library::Ranking mine = library::Rank(ctx, lib.store(), *encoder, q, catalog::Filter{});
    int swapped = 0, wrong = 0;
    lib.store().WithVectors(ctx, encoder->Space(), dimension, [&](const catalog::VectorView& m) {
      for (std::size_t i = 0; i < theirTop.size() && i < mine.size(); ++i) {
        if (mine.Rows[i] == theirTop[i]) continue;
        const double theirs = std::sqrt(2.0 * (1.0 - std::clamp(vision::Dot(ranked, m.row(theirTop[i])), -1.0, 1.0)));
        if (std::abs(theirs - mine.Distances[i]) <= 1e-5) ++swapped;
        else ++wrong;
      }
    });
    if (theirTop.size() != std::size_t(std::min(top, library))) ++wrong;
    int64_t binsOff = 0;
    const auto& bins = histogram["bins"];
    if (theirBins.size() != bins.size()) binsOff = -1;
    else
      for (std::size_t b = 0; b < theirBins.size(); ++b) binsOff += std::abs(bins[b].get<int64_t>() - theirBins[b]);
    const bool binsMatch = binsOff >= 0 && binsOff <= 2 * edges;

    const double search = median(searchTurns), ranking = median(rankingTurns), previewMs = median(previewTurns);
    const double theirRanking = median(numpyRanking), theirDot = median(numpyDot), theirPreview = median(numpyPreview);
    std::printf("in turns, %d rounds; numpy on %d OpenBLAS threads over the same matrix, no encoding:\n", rounds,
                threads);
    std::printf("  numpy full ranking (dot + argsort) %.2f ms, dot %.2f ms, dot + 40 bins %.2f ms\n", theirRanking,
                theirDot, theirPreview);
    std::printf("  Search warm %.2f ms (text encoding included) / numpy ranking = %.2f× (target ≤ 1.0: %s)\n", search,
                search / theirRanking, search <= theirRanking ? "met" : "not met");
    std::printf("  library::Rank alone %.2f ms / numpy ranking = %.2f×\n", ranking, ranking / theirRanking);
    std::printf("  MatchPreview %.2f ms (text encoding included) / numpy dot + bins = %.2f× (target ≤ 1.5: %s)\n",
                previewMs, previewMs / theirPreview, previewMs <= 1.5 * theirPreview ? "met" : "not met");
    std::printf(
        "  answers: top %zu %s numpy's (%d places hold photos within 1e-5 of each other, %d do not); bins %s "
        "(%lld off, %lld distances lie on an edge)\n",
        theirTop.size(), wrong == 0 ? "equal" : "DIFFER FROM", swapped, wrong, binsMatch ? "equal" : "DIFFER",
        static_cast<long long>(binsOff), static_cast<long long>(edges));
    if (wrong != 0 || !binsMatch) code = 1;
    lib.ServiceShutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "search_bench: %s\n", e.what());
    code = 1;
  }
  std::filesystem::remove_all(work);
  return code;
}
