// Desktop search over a large catalog: the reads behind GetInitialResultSet and GetResultMetas.
// Usage: desktop_bench DIR [ROWS]   (makes the catalog in DIR when it has none, then measures)

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "desktop/names.h"
#include "desktop/provider.h"

using namespace ondalux;

namespace {

// Camera names, with a few words people search for mixed in.
std::string photoName(int i) {
  static const char* words[] = {"beach", "harbour", "birthday", "mountain", "garden"};
  // Every 50th photo gets a word, the five taking turns. Photo 50 is "harbour 2015.jpg" and photo
  // 100 is "birthday 2020.jpg", so the two-term query in main has matches, and fewer than a single
  // word has.
  if (i % 50 == 0) return std::string(words[(i / 50) % 5]) + " " + std::to_string(2010 + i % 15) + ".jpg";
  return "IMG_" + std::to_string(i) + ".JPG";
}

void makeCatalog(const std::string& dir, int rows) {
  auto store = catalog::Store::Open(common::Context(), dir);
  catalog::Root root;
  root.ID = common::newID();
  root.Path = "/library";
  store->AddRoot(common::Context(), root);
  store->transaction(common::Context(), [&](SQLite::Database& db) {
    SQLite::Statement p(db,
                        "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                        "metadata, processed) VALUES(?, ?, ?, ?, 1000, 1, '', 'ready', '', "
                        "'{\"width\":4000,\"height\":3000}', ?)");
    SQLite::Statement l(db,
                        "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, 's', 1)");
    for (int i = 0; i < rows; ++i) {
      // Names repeat among the word photos, so the number goes into the path as a folder to keep
      // every path distinct.
      std::string id = common::newID(), name = photoName(i), path = "/library/" + std::to_string(i) + "/" + name;
      SQLite::bind(p, id, path, path, name, static_cast<int64_t>(1700000000000LL + i));
      p.exec();
      p.reset();
      SQLite::bind(l, root.ID, id, name);
      l.exec();
      l.reset();
    }
  });
  store->Set(common::Context(), desktop::kSetting, desktop::kEnabled);
  // The setting and the planner statistics are both stored in the catalog, so later runs on the
  // same folder find them without coming through here again.
  store->withDB([](SQLite::Database& db) { db.exec("ANALYZE"); });
}

// Processor time of the calling thread alone, in milliseconds. Time spent waiting, or work done by
// other threads, is not in it, which is why it is shown beside the wall time.
double cpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double millis(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: desktop_bench DIR [ROWS]\n");
    return 2;
  }
  std::string dir = argv[1];
  int rows = argc > 2 ? std::atoi(argv[2]) : 250000;
  // A catalog already in the folder is measured as it stands, and ROWS then has no effect. To
  // measure another size, use another folder.
  if (!std::filesystem::exists(dir + "/" + catalog::kCatalogFile)) {
    std::printf("making a catalog of %d photos: %.1f s\n", rows, millis([&] { makeCatalog(dir, rows); }) / 1000);
  }
  desktop::Provider provider(catalog::Store::connect(dir, true), [](const std::vector<std::string>&) {});
  struct Query {
    const char* what;
    std::vector<std::string> terms;
  } queries[] = {
      {"many matches (img)", {"img"}},
      {"some matches (beach)", {"beach"}},
      {"two terms (harbour 2015)", {"harbour", "2015"}},
      {"no match (zzqx)", {"zzqx"}},
  };
  // The load is read in place; if getloadavg fails, the preset 0 is printed.
  std::printf("GetInitialResultSet reads, 25 runs each (target < 50 ms), load average %.1f:\n", [] {
    double load[1] = {0};
    getloadavg(load, 1);
    return load[0];
  }());
  std::vector<std::string> ids;
  for (const auto& q : queries) {
    std::vector<double> times, cpu;
    size_t found = 0;
    for (int i = 0; i < 25; ++i) {
      double before = cpuMillis();
      // Both clocks enclose the same search, and found keeps the size of the latest result.
      times.push_back(millis([&] { found = provider.Search(q.terms).size(); }));
      cpu.push_back(cpuMillis() - before);
    }
    // The two lists are sorted apart, so the medians printed on one line may come from different
    // runs.
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("  %-26s %2zu ids  median %6.2f ms  max %6.2f ms  (processor time median %6.2f ms)\n", q.what, found,
                times[times.size() / 2], times.back(), cpu[cpu.size() / 2]);
    // The first query that finds something supplies the ids for the GetResultMetas timing below.
    // This extra search is not timed.
    if (ids.empty()) ids = provider.Search(q.terms);
  }
  std::vector<double> times;
  for (int i = 0; i < 25; ++i) times.push_back(millis([&] { provider.Metas(ids); }));
  std::sort(times.begin(), times.end());
  // Index 12 is the middle of the 25 sorted times, so it must change along with the loop count.
  std::printf("  %-26s %2zu ids  median %6.2f ms  max %6.2f ms\n", "GetResultMetas", ids.size(), times[12],
              times.back());
  return 0;
}
