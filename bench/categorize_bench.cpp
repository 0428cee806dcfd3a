// Categorisation runs: what a run costs beyond the work it exists for, how preparation scales
// with workers, and how a nearly finished huge run resumes.
//
//   overhead   a run over small photos (decoding them is cheap) with one worker, per photo,
//              against the encoder's run alone on the same decoded photos; the difference is
//              the run's own cost (catalog lookups and writes, hand-overs, a tiny read and
//              decode), an upper bound of the overhead
//   workers    a run over 24-megapixel JPEGs with 1 worker and with 4 (fresh catalog each)
//   resume     a run of N items with all but 1,000 recorded: time until the first item is
//              recorded, and the peak resident size the run adds
//
// Options: --small N (default 400), --large N (24-megapixel photos, default 48), --items N
// (default 250000). ONDALUX_BENCH_PACK names a pack folder; the default is the generated
// CLIP-shaped pack of the build.

#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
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
#include "library/categorize.h"
#include "library/rules.h"
#include "media/media.h"
#include "vision/encoder.h"
#include "vision/signing.h"

using namespace ondalux;
using bench::Clock;
using bench::packKey;
using bench::resetPeak;
using bench::seconds;
using bench::statusMiB;

namespace {

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A catalog in DIR with a few categories and a run over FOLDER with WORKERS, previewed and
// created; returns the job.
catalog::Job createRun(catalog::Store& store, vision::Encoder& encoder, const std::string& folder, int workers) {
  common::Context ctx;
  catalog::RunSpec spec;
  spec.ID = common::newID();
  spec.Space = encoder.Space();
  spec.Model = encoder.Descriptor().Name;
  spec.Revision = store.RuleRevision(ctx);
  spec.RuleCount = static_cast<int>(store.Categories(ctx).size());
  spec.Workers = workers;
  catalog::RunRoot root;
  root.ID = common::newID();
  root.Path = folder;
  root.Picked = true;
  spec.Roots = {root};
  library::RunPlan plan = library::PreviewRun(ctx, store, store, {}, spec);
  return store.CreateRun(ctx, plan.Spec, plan.Items);
}

double runSeconds(const std::string& dataDir, vision::Encoder& encoder, const std::string& folder, int workers,
                  int64_t* processed = nullptr, bool fresh = true) {
  if (fresh) std::filesystem::remove_all(dataDir);
  std::filesystem::create_directories(dataDir);
  auto store = catalog::Store::Open(common::Context(), dataDir);
  catalog::Job job = createRun(*store, encoder, folder, workers);
  // The rules are built before the clock starts: only the run itself is timed.
  std::vector<vision::Rule> built = library::LoadRules(common::Context(), *store, encoder);
  library::RuleSource rules = [&](const common::Context&, vision::Encoder&) { return built; };
  auto t = Clock::now();
  library::RunCategorize(common::Context(), *store, *store, *store, *store, rules, encoder, job, [] {});
  double s = seconds(t);
  if (processed) *processed = job.Processed;
  store->Close();
  return s;
}

void overheadBench(const std::string& work, vision::Encoder& encoder, int n) {
  std::string folder = work + "/small";
  std::filesystem::create_directories(folder);
  std::vector<media::Image> images;
  for (int i = 0; i < n; ++i) {
    std::string bytes = bench::grainyJpeg(320, 240, i);
    write(folder + "/" + std::to_string(i) + ".jpg", bytes);
    if (i < 64) images.push_back(media::Decode(bytes, "x.jpg").Image);
  }
  // Warm-up of both sides.
  for (int i = 0; i < 8; ++i) encoder.Image(common::Context(), images[i % images.size()]);
  int64_t processed = 0;
  double run = runSeconds(work + "/data-small", encoder, folder, 1, &processed);
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) encoder.Image(common::Context(), images[i % images.size()]);
  double enc = seconds(t);
  // The same photos again: unchanged with stored vectors, so nothing is read, decoded or encoded;
  // what remains is the run's own work per photo.
  int64_t reusedCount = 0;
  double reused = runSeconds(work + "/data-small", encoder, folder, 1, &reusedCount, false);
  double perRun = run / n * 1000, perEnc = enc / n * 1000, perReused = reused / n * 1000;
  std::printf(
      "overhead: %d photos (320 x 240) processed %lld, new photos %.3f ms/photo, encoder alone %.3f ms/run, "
      "difference %.3f ms = %.1f %% of the encoder's run\n",
      n, static_cast<long long>(processed), perRun, perEnc, perRun - perEnc, (perRun - perEnc) / perEnc * 100);
  std::printf("overhead: the same %lld photos with stored vectors %.3f ms/photo = %.1f %% of the encoder's run\n",
              static_cast<long long>(reusedCount), perReused, perReused / perEnc * 100);
}

void workersBench(const std::string& work, vision::Encoder& encoder, int n) {
  std::string folder = work + "/large";
  std::filesystem::create_directories(folder);
  // A few distinct photos, copied: every file is still read, hashed and decoded on its own.
  std::vector<std::string> distinct;
  for (int i = 0; i < 6; ++i) distinct.push_back(bench::grainyJpeg(6000, 4000, i));
  for (int i = 0; i < n; ++i) write(folder + "/" + std::to_string(i) + ".jpg", distinct[i % distinct.size()]);
  double one = runSeconds(work + "/data-1", encoder, folder, 1);
  double four = runSeconds(work + "/data-4", encoder, folder, 4);
  std::printf(
      "workers: %d photos (6000 x 4000), 1 worker %.2f s (%.2f photos/s), 4 workers %.2f s (%.2f photos/s), "
      "speed-up %.2fx on %d usable processors\n",
      n, one, n / one, four, n / four, one / four, common::usableProcessors());
}

void resumeBench(const std::string& work, vision::Encoder& encoder, int items) {
  std::string dataDir = work + "/data-resume";
  std::filesystem::create_directories(dataDir);
  auto store = catalog::Store::Open(common::Context(), dataDir);
  common::Context ctx;
  catalog::RunSpec spec;
  spec.ID = common::newID();
  spec.Space = encoder.Space();
  spec.Model = encoder.Descriptor().Name;
  spec.Revision = store->RuleRevision(ctx);
  spec.RuleCount = static_cast<int>(store->Categories(ctx).size());
  spec.Workers = 4;
  catalog::RunRoot root;
  root.ID = common::newID();
  root.Path = work + "/huge";
  root.Picked = true;
  spec.Roots = {root};
  std::vector<catalog::RunItem> list;
  list.reserve(static_cast<size_t>(items));
  for (int i = 0; i < items; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%07d.jpg", i);
    list.push_back(catalog::RunItem{0, root.Path + name, {root.ID}, ""});
  }
  store->CreateRun(ctx, spec, list);
  list.clear();
  list.shrink_to_fit();
  // All but the last 1,000 are done; the job stopped with the process.
  store->withDB([&](SQLite::Database& db) {
    SQLite::Statement st(db, "UPDATE categorize_items SET state = 'categorized' WHERE job_id = ? AND seq <= ?");
    st.bind(1, spec.ID);
    st.bind(2, items - 1000);
    st.exec();
    db.exec("UPDATE jobs SET state = 'interrupted'");
  });
  library::RuleSource rules = [&](const common::Context& c, vision::Encoder& e) {
    return library::LoadRules(c, *store, e);
  };
  double before = statusMiB("VmRSS");
  resetPeak();
  auto t = Clock::now();
  catalog::Job job = store->ContinueRun(ctx, spec.ID, spec.Space, "resume");
  int64_t startCount = job.Processed;
  double first = -1;
  library::RunCategorize(ctx, *store, *store, *store, *store, rules, encoder, job, [&] {
    if (first < 0 && job.Processed > startCount) first = seconds(t);
  });
  double total = seconds(t);
  double peak = statusMiB("VmHWM") - before;
  std::printf(
      "resume: %d items, %lld done before; first item recorded after %.3f s, the rest (1,000 missing files) "
      "in %.2f s; peak resident size above the process before %.1f MiB\n",
      items, static_cast<long long>(startCount), first, total, peak);
  store->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int small = 400, large = 48, items = 250000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--small") small = v;
    else if (a == "--large") large = v;
    else if (a == "--items") items = v;
  }
  const std::string packDir = bench::benchPackDir(ONDALUX_BINARY_DIR);
  const std::string work = bench::makeWorkDir("categorize");
  if (work.empty()) return 1;
  int code = 0;
  try {
    vision::Pack pack = vision::ValidateDirectory(common::Context(), packDir, packKey(packDir));
    auto encoder = vision::OpenEncoder(common::Context(), ONDALUX_ORT_LIBRARY, pack);
    std::printf("pack: %s (%s)\n", packDir.c_str(), pack.Descriptor.ID.c_str());
    if (small > 0) overheadBench(work, *encoder, small);
    if (large > 0) workersBench(work, *encoder, large);
    if (items > 0) resumeBench(work, *encoder, items);
    encoder->Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "categorize_bench: %s\n", e.what());
    code = 1;
  }
  std::filesystem::remove_all(work);
  return code;
}
