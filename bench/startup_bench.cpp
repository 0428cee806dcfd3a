// Start-up of the service over a large catalog with a remembered model pack.
//
//   start-up      ServiceStartup to the end of the model check job (the pack verified and
//                 loaded, the space switched); then a Search made 3 s after ServiceStartup, one
//                 at 6 s, and the same Search warm (met when the one at 3 s takes at most a
//                 quarter and a millisecond more than the warm median)
//   SwitchSpace   the start-up's switch to the space already active: its time and the rows it
//                 writes
//   Models        the status call the page makes on every load, beside the coverage query
//                 (IndexCoverage) it reports
//
// Options: --library N (ready, present, uncategorized photos, default 250000), --vectors N (of
// them with a stored vector in the pack's space, default 100000), --rounds N (default 11).
// ONDALUX_BENCH_PACK names a pack folder; the default is the generated CLIP-shaped pack.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/library.h"
#include "app/model_system.h"
#include "bench_library.h"
#include "bench_util.h"
#include "catalog/embeddings.h"
#include "catalog/sql.h"
#include "catalog/store.h"
#include "catalog/store_db.h"
#include "common/util.h"
#include "library/runner.h"
#include "vision/encoder.h"
#include "vision/pack.h"

using namespace ondalux;
using bench::Clock;
using bench::millis;
using Json = nlohmann::ordered_json;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct NoDialogs : app::Dialogs {
  std::vector<std::string> Ask(const app::DialogRequest&) override { return {}; }
};
struct NoEvents : app::Events {
  void Emit(const std::string&, const nlohmann::json&) override {}
};

int64_t totalChanges(catalog::Store& store) {
  return store.withDB([](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT total_changes()");
    st.executeStep();
    return st.getColumn(0).getInt64();
  });
}

}  // namespace

int main(int argc, char** argv) {
  int library = 250000, vectors = 100000, rounds = 11;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--library") library = std::atoi(argv[i + 1]);
    else if (a == "--vectors") vectors = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  vectors = std::min(vectors, library);
  const std::string packDir = bench::benchPackDir(ONDALUX_BINARY_DIR);
  const std::string work = bench::makeWorkDir("startup");
  if (work.empty()) return 1;
  int code = 0;
  try {
    common::Context ctx;
    NoDialogs dialogs;
    NoEvents events;
    const std::vector<uint8_t> key = bench::packKey(packDir);
    vision::Pack pack = vision::ValidateDirectory(ctx, packDir, key);
    const auto dimension = static_cast<std::size_t>(pack.Descriptor.Dimension);
    auto t = Clock::now();
    {
      app::Library lib(dialogs, events, work, common::Environment::current());
      lib.models().Key = key;
      lib.ServiceStartup();
      bench::fillLibrary(lib.store(), pack.Space, dimension, library, vectors, true);
      lib.store().Set(ctx, "model", pack.ID);
      lib.ServiceShutdown();
    }
    std::filesystem::create_directories(work + "/models");
    std::filesystem::copy(packDir, work + "/models/" + pack.ID, std::filesystem::copy_options::recursive);
    std::printf("catalog: %d photos, %d with a %zu-float vector (built in %.1f s); %d usable processors\n", library,
                vectors, dimension, millis(t) / 1000, common::usableProcessors());

    const Json query = Json::array({"a photo of something red", false, nullptr, nullptr});
    app::Library lib(dialogs, events, work, common::Environment::current());
    lib.models().Key = key;
    lib.models().Runtime = ONDALUX_ORT_LIBRARY;
    const auto start = Clock::now();
    lib.ServiceStartup();
    while (lib.jobRunner().Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double ready = millis(start);
    std::vector<catalog::Job> jobs = lib.Jobs(ctx);
    if (jobs.empty() || jobs.front().State != catalog::job_state::Completed)
      throw common::Error("the model check failed: " + (jobs.empty() ? std::string() : jobs.front().Detail));
    std::this_thread::sleep_until(start + std::chrono::seconds(3));
    t = Clock::now();
    Json first = lib.operations().call(ctx, "Search", query);
    const double at3 = millis(t);
    // A second look later: what still runs in the background at +3 s has ended by then.
    std::this_thread::sleep_until(start + std::chrono::seconds(6));
    t = Clock::now();
    lib.operations().call(ctx, "Search", query);
    const double at6 = millis(t);
    std::vector<double> warm;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      Json again = lib.operations().call(ctx, "Search", query);
      warm.push_back(millis(t));
      if (again["total"] != first["total"]) throw common::Error("the warm search ranked another set");
    }
    std::printf(
        "start-up: model ready %.0f ms after ServiceStartup; Search at +3 s %.1f ms, at +6 s %.1f ms, warm %.1f ms "
        "median (%lld ranked; target: +3 s within the warm time: %s)\n",
        ready, at3, at6, median(warm), static_cast<long long>(first["total"].get<int64_t>()),
        at3 <= 1.25 * median(warm) + 1 ? "met" : "not met");

    std::vector<double> switches;
    int64_t written = 0;
    for (int r = 0; r < rounds; ++r) {
      int64_t before = totalChanges(lib.store());
      t = Clock::now();
      lib.store().SwitchSpace(ctx, pack.ID, pack.Space);
      switches.push_back(millis(t));
      written = totalChanges(lib.store()) - before;
    }
    std::printf("SwitchSpace to the active space: %.1f ms median, %lld rows written (the setting among them)\n",
                median(switches), static_cast<long long>(written));

    std::vector<double> models, coverage;
    Json status;
    std::pair<int64_t, int64_t> counted;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      status = lib.operations().call(ctx, "Models", Json::array());
      models.push_back(millis(t));
      t = Clock::now();
      counted = lib.store().IndexCoverage(ctx, pack.Space);
      coverage.push_back(millis(t));
    }
    if (status["ready"] != counted.first || status["indexed"] != counted.second)
      throw common::Error("Models does not report the coverage");
    std::printf(
        "Models: %.2f ms median (target <= 20: %s); the coverage query alone %.1f ms (%lld ready, %lld "
        "indexed)\n",
        median(models), median(models) <= 20 ? "met" : "not met", median(coverage),
        static_cast<long long>(counted.first), static_cast<long long>(counted.second));
    lib.ServiceShutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    code = 1;
  }
  std::filesystem::remove_all(work);
  return code;
}
