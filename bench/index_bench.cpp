// Indexing throughput and memory, and re-assigning a large library.
//
//   decode stage   Original() (read, digest, full decode) and the encoder's preprocessing of
//                  24-megapixel JPEGs, on every usable processor, no network runs
//   encoder stage  Image() runs one after another on a picture already of the network's size
//   pipeline       Reindex over the same photos with no stored vectors (both stages overlapped)
//   peak memory    the process's peak resident size during the pipeline, above its size before
//   re-assign      LoadRules + Reindex over a library whose vectors are all stored
//
// Options: --photos N (24-megapixel JPEGs, default 12), --library N (stored vectors, default
// 100000), --rules N (categories, default 35). ONDALUX_BENCH_PACK names a pack folder; the default
// is the generated CLIP-shaped pack of the build.

#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/import.h"
#include "library/index.h"
#include "library/original.h"
#include "library/rules.h"
#include "vision/encoder.h"
#include "vision/pixels.h"
#include "vision/signing.h"

using namespace ondalux;
using bench::Clock;
using bench::packKey;
using bench::resetPeak;
using bench::seconds;
using bench::statusMiB;

namespace {

// A 6000 x 4000 photo-like JPEG: smooth colour fields with fine grain, about the size a camera
// writes.
std::string photoJpeg(int seed) { return bench::grainyJpeg(6000, 4000, seed); }

std::vector<catalog::Photo> readyPhotos(catalog::Store& store) {
  std::vector<catalog::Photo> out;
  for (auto& p : store.Selection(common::Context(), catalog::Filter{}))
    if (p.Status == catalog::photo_status::Ready) out.push_back(std::move(p));
  return out;
}

void pipelineBench(const std::string& work, vision::Encoder& encoder, int photos) {
  const std::string folder = work + "/photos";
  const std::string catalogDir = work + "/photo-library";
  // The photos are written and imported by a child, so that its memory does not count.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < photos; ++i) {
      std::ofstream(folder + "/" + std::to_string(i) + ".jpg", std::ios::binary) << photoJpeg(i);
    }
    auto store = catalog::Store::Open(common::Context(), catalogDir);
    catalog::Root root{"", std::filesystem::canonical(folder).string(), false, true};
    root = store->AddRoot(common::Context(), root);
    catalog::Job job;
    job.ID = common::newID();
    library::Import(common::Context(), *store, *store, job, [] {}, {root}, {});
    store->Close();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("preparing the photos failed");

  auto store = catalog::Store::Open(common::Context(), catalogDir);
  std::vector<catalog::Photo> ready = readyPhotos(*store);
  const int workers = library::indexWorkers();
  std::printf(
      "photos: %zu of 6000 x 4000, %d indexing workers, %d encoder "
      "threads, %d usable processors of %u\n",
      ready.size(), workers, vision::encoderThreads(), common::usableProcessors(), std::thread::hardware_concurrency());

  // The pipeline first, while nothing else has raised the peak.
  double rss = statusMiB("VmRSS");
  resetPeak();
  catalog::Job job;
  auto t = Clock::now();
  library::Reindex(
      common::Context(), *store, *store, encoder, {}, job, [] {}, workers);
  double pipeline = seconds(t);
  double peak = statusMiB("VmHWM") - rss;
  if (job.Failed) std::printf("pipeline failures: %lld (%s)\n", static_cast<long long>(job.Failed), job.Detail.c_str());
  // Once more, now that the process has its memory.
  store->withDB([](SQLite::Database& db) { db.exec("DELETE FROM embeddings"); });
  catalog::Job again;
  t = Clock::now();
  library::Reindex(
      common::Context(), *store, *store, encoder, {}, again, [] {}, workers);
  double pipelineAgain = seconds(t);

  // Decode stage alone, on every usable processor.
  std::atomic<size_t> next{0};
  t = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < common::usableProcessors(); ++i)
      threads.emplace_back([&] {
        std::vector<float> input(3 * static_cast<size_t>(encoder.Descriptor().Pixels) * encoder.Descriptor().Pixels);
        for (size_t k; (k = next.fetch_add(1)) < ready.size();) {
          media::Decoded d = library::Original(common::Context(), ready[k]);
          vision::Pixels(d.Image, encoder.Descriptor(), input);
        }
      });
  }
  double decode = seconds(t);

  // Encoder stage alone: the runs on a picture of the network's size.
  media::Image small(static_cast<uint32_t>(encoder.Descriptor().Pixels),
                     static_cast<uint32_t>(encoder.Descriptor().Pixels));
  for (size_t i = 0; i < small.Pixels.size(); ++i) small.Pixels[i] = static_cast<uint8_t>(i * 7);
  encoder.Image(common::Context(), small);
  const int runs = 50;
  t = Clock::now();
  for (int i = 0; i < runs; ++i) encoder.Image(common::Context(), small);
  double encode = seconds(t);

  double n = static_cast<double>(ready.size());
  double decodeRate = n / decode, encodeRate = runs / encode, pipelineRate = n / std::min(pipeline, pipelineAgain);
  double slower = std::min(decodeRate, encodeRate);
  std::printf("decode stage:  %.2f photos/s\n", decodeRate);
  std::printf("encoder stage: %.1f runs/s\n", encodeRate);
  std::printf("pipeline runs: %.2f and %.2f photos/s\n", n / pipeline, n / pipelineAgain);
  std::printf(
      "pipeline:      %.2f photos/s = %.2f x the slower stage (target "
      ">= 0.8: %s)\n",
      pipelineRate, pipelineRate / slower, pipelineRate / slower >= 0.8 ? "met" : "not met");
  std::printf(
      "peak memory while indexing: %.0f MiB above the %.0f MiB before "
      "(target < 600: %s)\n",
      peak, rss, peak < 600 ? "met" : "not met");
  store->Close();
}

void reassignBench(const std::string& work, vision::Encoder& encoder, int library, int ruleCount) {
  common::Context ctx;
  auto store = catalog::Store::Open(ctx, work + "/vector-library");
  const std::string space = encoder.Space();
  const size_t dimension = static_cast<size_t>(encoder.Descriptor().Dimension);
  bench::saveRules(*store, ruleCount);
  const char* colours[] = {"red", "green", "blue", "yellow", "white", "black", "bright", "dark"};
  // Photos lie around the rules at varied distances, most of them within some rule's limit, a
  // quarter anywhere, as a sorted library would.
  std::vector<vision::Rule> initial = library::LoadRules(ctx, *store, encoder);
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> spread(0.3f, 3.0f);
  store->transaction(ctx, [&](SQLite::Database& db) {
    std::string root = common::newID();
    catalog::statement(db,
                       "INSERT INTO roots(id, path, path_key, individual) "
                       "VALUES(?, '/bench', '/bench', 0)",
                       root)
        .exec();
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, "
                            "size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?, ?, ?, ?, 1, 1, "
                            "'', 'ready', '', '{}', 0)");
    SQLite::Statement link(db,
                           "INSERT INTO root_photos(root_id, photo_id, "
                           "relative, seen, present) VALUES(?, ?, ?, '', 1)");
    SQLite::Statement vector(db, "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?)");
    std::vector<float> v(dimension);
    for (int i = 0; i < library; ++i) {
      std::string id = common::newID();
      std::string name = std::to_string(i) + ".jpg";
      catalog::rebind(photo, id, "/bench/" + name, "/bench/" + name, name).exec();
      catalog::rebind(link, root, id, name).exec();
      const bool near = !initial.empty() && i % 4 != 0;
      const float noise = near ? spread(rng) / std::sqrt(static_cast<float>(dimension)) : 1.0f;
      for (size_t k = 0; k < dimension; ++k)
        v[k] = (near ? initial[static_cast<size_t>(i) % initial.size()].Vector[k] : 0.0f) + noise * normal(rng);
      std::string blob = catalog::EncodeVector(v);
      catalog::rebind(vector, id, space);
      catalog::bindBlob(vector, 3, blob);
      vector.exec();
    }
  });

  auto reassign = [&](bool edit, int round) {
    if (edit) {
      // An edited category, as the user would have made before reindexing.
      catalog::Category first = store->Categories(ctx).front();
      first.Query = std::string("a photo of a ") + colours[(round + 1) % 8] + " dog";
      store->SaveCategory(ctx, first);
    }
    catalog::Job job;
    auto t = Clock::now();
    std::vector<vision::Rule> rules = library::LoadRules(ctx, *store, encoder);
    library::Reindex(ctx, *store, *store, encoder, rules, job, [] {});
    if (job.Processed != library)
      std::printf("re-assign processed %lld of %d\n", static_cast<long long>(job.Processed), library);
    return seconds(t);
  };
  double firstRun = reassign(false, 0);
  std::vector<double> times;
  for (int round = 0; round < 3; ++round) times.push_back(reassign(true, round));
  std::sort(times.begin(), times.end());
  int64_t matched = store->withDB([&](SQLite::Database& db) {
    return db.execAndGet("SELECT count(*) FROM photos WHERE category_id IS NOT NULL").getInt64();
  });
  std::printf(
      "re-assign %d stored vectors x %d rules, first assignment of "
      "all: %.2f s (%lld matched)\n",
      library, ruleCount, firstRun, static_cast<long long>(matched));
  std::printf(
      "re-assign after editing one category: median %.2f s (best %.2f, "
      "worst %.2f; target < 2 s: %s)\n",
      times[1], times[0], times[2], times[1] < 2 ? "met" : "not met");
  store->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 12, library = 100000, rules = 35;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--photos") photos = v;
    else if (a == "--library") library = v;
    else if (a == "--rules") rules = v;
  }
  const std::string packDir = bench::benchPackDir(ONDALUX_BINARY_DIR);
  const std::string work = bench::makeWorkDir("index");
  if (work.empty()) return 1;
  int code = 0;
  try {
    vision::Pack pack = vision::ValidateDirectory(common::Context(), packDir, packKey(packDir));
    auto encoder = vision::OpenEncoder(common::Context(), ONDALUX_ORT_LIBRARY, pack);
    std::printf("pack: %s (%s, %d x %d input)\n", packDir.c_str(), pack.Descriptor.ID.c_str(), pack.Descriptor.Pixels,
                pack.Descriptor.Pixels);
    if (photos > 0) pipelineBench(work, *encoder, photos);
    if (library > 0) reassignBench(work, *encoder, library, rules);
    encoder->Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_bench: %s\n", e.what());
    code = 1;
  }
  std::filesystem::remove_all(work);
  return code;
}
