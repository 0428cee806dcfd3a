// Import, rescan and browse timings, each next to its reference in the same run.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/store_db.h"
#include "catalog/sql.h"
#include "catalog/timeline.h"
#include "common/util.h"
#include "library/discover.h"
#include "library/fixtures.h"
#include "library/import.h"

using namespace ondalux;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs fn once and returns its wall time in seconds. The steady clock is used because a change of
// the system time must not bend a measurement. An exception from fn passes straight through, so a
// failed run yields no time.
double seconds(const std::function<void()>& fn) {
  auto t = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The vector is taken by value, so sorting leaves the caller's order alone. It must not be empty.
// An even count averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) /
// 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The processors this process may run on (fewer than the machine's under taskset).
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 asks for the caller's own mask. A result of 0 therefore means the mask could not
  // be read, not that no processor is free.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The first three fields of /proc/loadavg, or "unknown".
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  // One check covers a file that cannot be opened and a line with fewer than three fields, since
  // either makes the chained read fail.
  if (!(in >> a >> b >> c)) return "unknown";
  return a + " " + b + " " + c;
}

// The fastest of several runs, for work where a slower run mostly shows interference. The huge
// start value loses to the first real time; with runs at 0 it would be returned as it is.
double best(int runs, const std::function<void()>& fn) {
  double b = 1e300;
  for (int i = 0; i < runs; ++i) b = std::min(b, seconds(fn));
  return b;
}

// A private folder that lives as long as the object. Each benchmark declares it first, so it is
// destroyed last, after the stores that keep their files in it.
struct Work {
  std::string dir;
  Work() {
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    // mkdtemp writes the chosen letters over the X's in place, so the template must be a writable
    // string, and it holds the real name afterwards.
    std::string tmpl = base + "/ondalux-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    // Resolving links here means paths built from dir name the real folder even when TMPDIR is a
    // link.
    dir = fs::canonical(tmpl).string();
  }
  ~Work() { fs::remove_all(dir); }
};

// Imports root once and returns the job with the counts that the import left in it. Each call
// makes a new job ID, which is what lets rescanBench tell the rows of one rescan from those of the
// one before.
catalog::Job runImport(catalog::Store& store, const catalog::Root& root, int workers) {
  catalog::Job job;
  job.ID = common::newID();
  library::Import(
      common::Context(), store, store, job, [] {}, {root}, nullptr, {}, workers);
  return job;
}

void importBench(double scale) {
  Work w;
  // A tiny scale still gives one photo: 2000 * 0.0001 is 0.2, which truncates to 0 and is raised
  // to 1.
  int count = std::max(1, static_cast<int>(2000 * scale));
  std::string tree = w.dir + "/tree";
  fs::create_directories(tree);
  // The picture is encoded once and written under every name, before any clock starts, so making
  // the files costs the measured imports nothing.
  std::string bytes = testing::jpegBytes(4000, 3000, 7);
  for (int i = 0; i < count; ++i) testing::writeBytes(tree + "/" + std::to_string(i) + ".jpg", bytes);
  std::printf("import: %d JPEGs of 4000x3000 (%zu bytes each)\n", count, bytes.size());

  double t[2] = {0, 0};
  int workers[2] = {1, library::kImportWorkers};
  for (int k = 0; k < 2; ++k) {
    // Each worker count gets an empty catalog of its own. With a shared one the second import
    // would meet the first one's records and have less to do.
    std::string data = w.dir + "/data" + std::to_string(k);
    auto store = catalog::Store::Open(common::Context(), data);
    catalog::Root root = store->AddRoot(common::Context(), library::RecognizePath(tree));
    catalog::Job job;
    // Only the import is timed; opening the catalog and adding the root stay outside. t[0] belongs
    // to one worker and t[1] to kImportWorkers, an order the speed-up and the share below depend
    // on.
    t[k] = seconds([&] { job = runImport(*store, root, workers[k]); });
    if (job.Failed != 0)
      std::printf("  unexpected failures: %lld (%s)\n", static_cast<long long>(job.Failed), job.Detail.c_str());
    std::printf("  %d worker(s): %.2f s (%.1f photos/s)\n", workers[k], t[k], count / t[k]);
    store->Close();
  }
  // Above 1 means the larger worker count was faster: 40 s against 10 s prints 4.00x.
  std::printf("  speed-up with %d workers: %.2fx (target >= 2.5x)\n", workers[1], t[0] / t[1]);

  // The catalog's share: the same writes (record, link row, thumbnail of a real size) alone.
  auto store = catalog::Store::Open(common::Context(), w.dir + "/writes");
  catalog::Root root = store->AddRoot(common::Context(), library::RecognizePath(tree));
  std::string thumb = testing::jpegBytes(288, 216, 3);
  // These writes run one after another on this thread, and the thumbnail is encoded beforehand, so
  // the time holds no picture work. If they take 0.5 s and the import with kImportWorkers took 10
  // s, the share printed is 5.0%.
  double writes = seconds([&] {
    for (int i = 0; i < count; ++i) {
      catalog::Photo p;
      p.ID = common::newID();
      p.Path = tree + "/" + std::to_string(i) + ".jpg";
      p.Name = std::to_string(i) + ".jpg";
      p.Status = catalog::photo_status::Ready;
      p.Digest = std::string(64, 'a');
      p.Metadata = {{"width", 4000}, {"height", 3000}};
      store->SavePhoto(common::Context(), p, root.ID, p.Name, "scan", thumb);
    }
  });
  std::printf("  catalog writes: %.3f s = %.1f%% of the %d-worker wall time (target < 10%%)\n", writes,
              100 * writes / t[1], workers[1]);
}

void rescanBench(double scale) {
  Work w;
  int count = std::max(1, static_cast<int>(20000 * scale));
  std::string tree = w.dir + "/tree";
  std::string bytes = testing::jpegBytes(64, 48, 5);
  for (int i = 0; i < count; ++i) {
    std::string folder = tree + "/" + std::to_string(i % 200);
    // The folder number repeats after 200 photos, so only the first 200 rounds can meet a new
    // folder; photo 200 goes into folder 0, which photo 0 made.
    if (i < 200) fs::create_directories(folder);
    testing::writeBytes(folder + "/" + std::to_string(i) + ".jpg", bytes);
  }
  auto store = catalog::Store::Open(common::Context(), w.dir + "/data");
  catalog::Root root = store->AddRoot(common::Context(), library::RecognizePath(tree));
  // This first import is not timed. It fills the catalog so that the timed runs below find every
  // photo already recorded.
  runImport(*store, root, library::kImportWorkers);
  std::printf("rescan: unchanged tree of %d photos in 200 folders\n", count);
  std::printf("  machine: %u cores, %d of them for this run, load average %s\n", std::thread::hardware_concurrency(),
              usableCores(), loadAverage().c_str());
  // Each side runs kRuns times, alternating, so a change of machine load hits all of them alike.
  constexpr int kRuns = 7;
  // Printing size and modification time makes find look up each file's details instead of only
  // listing names, which is a fairer yardstick for a rescan. The quotes keep a path with spaces in
  // one piece.
  std::string cmd = "find '" + tree + "' -type f -printf '%s %T@\\n' > /dev/null";
  std::vector<double> find, rescan, walk;
  for (int i = 0; i < kRuns; ++i) {
    find.push_back(seconds([&] {
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("find failed");
    }));
    catalog::Job job;
    rescan.push_back(seconds([&] { job = runImport(*store, root, library::kImportWorkers); }));
    // A rescan only counts when it recorded every photo as seen by it.
    int64_t seen = store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, "SELECT count(*) FROM root_photos WHERE seen = ? AND present = 1");
      st.bind(1, job.ID);
      return st.executeStep() ? st.getColumn(0).getInt64() : 0;
    });
    // The seen count matches this round's job ID, so rows left by an earlier round cannot pass for
    // it. A rescan that skipped photos would look fast, hence the stop instead of a printed time.
    if (job.Failed != 0 || job.Processed != count || seen != count)
      throw std::runtime_error("rescan did not record the tree: " + job.Detail);
    // Discovery alone, with its result dropped: set beside the rescan, it shows how much of the
    // time goes into walking the tree.
    walk.push_back(seconds([&] { library::Discover(common::Context(), root, {}, false); }));
  }
  // With seven runs the median is the fourth value, so one disturbed run shows in the printed
  // range but hardly moves the ratio.
  double f = median(find), r = median(rescan), wk = median(walk);
  std::printf("  %d alternating runs each, medians (min-max):\n", kRuns);
  std::printf("  find:   %.3f s (%.3f-%.3f)\n", f, *std::min_element(find.begin(), find.end()),
              *std::max_element(find.begin(), find.end()));
  std::printf("  rescan: %.3f s (%.3f-%.3f)\n", r, *std::min_element(rescan.begin(), rescan.end()),
              *std::max_element(rescan.begin(), rescan.end()));
  std::printf("  walk:   %.3f s (%.3f-%.3f), %.2f x find\n", wk, *std::min_element(walk.begin(), walk.end()),
              *std::max_element(walk.begin(), walk.end()), wk / f);
  std::printf("  ratio of medians rescan / find: %.2f (target <= 4)\n", r / f);
  std::printf("  load average after: %s\n", loadAverage().c_str());
}

constexpr const char* kBenchAlbum = "00000000-0000-4000-8000-0000000000ab";
constexpr const char* kOldAlbum = "00000000-0000-4000-8000-0000000000ac";
constexpr const char* kSmallAlbum = "00000000-0000-4000-8000-0000000000ad";

// A camera record with a capture date spread over 25 years, or none for one photo in seven.
std::string benchMetadata(int i) {
  // Photos 3, 10, 17 and so on carry no capture date and make up the undated part of the date
  // sorts.
  if (i % 7 == 3) return R"({"width":4000,"height":3000})";
  // Nineteen characters of date and time plus the closing zero.
  char captured[20];
  // Each factor shares no divisor with its modulus, so every field runs through its whole range.
  // Days stop at 28 and are valid in any month. Photo 1 gets 2006-08-14T05:11:17.
  std::snprintf(captured, sizeof captured, "%04d-%02d-%02dT%02d:%02d:%02d", 2000 + (i * 31) % 25, 1 + (i * 7) % 12,
                1 + (i * 13) % 28, (i * 5) % 24, (i * 11) % 60, (i * 17) % 60);
  return std::string(R"({"width":4000,"height":3000,"captured":")") + captured + R"(","offset":"+01:00"})";
}

void browseBench(double scale) {
  Work w;
  int rows = std::max(1, static_cast<int>(250000 * scale));
  auto store = catalog::Store::Open(common::Context(), w.dir + "/data");
  catalog::Root root;
  root.ID = common::newID();
  root.Path = "/library";
  store->AddRoot(common::Context(), root);
  // One transaction holds all the inserts, which spares a commit for each row.
  store->transaction(common::Context(), [&](SQLite::Database& db) {
    db.exec(
        "INSERT INTO categories(id, name, name_key, query, position, clip, siglip) "
        "VALUES('00000000-0000-4000-8000-00000000000c', 'Bench cats', 'bench cats', '', 99, 1, 1)");
    SQLite::Statement p(
        db,
        "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, "
        "processed, category_id, distance) VALUES(?, ?, ?, ?, 1000, 1, '', 'ready', '', ?, ?, ?, ?)");
    SQLite::Statement l(db,
                        "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, 's', 1)");
    db.exec("INSERT INTO albums(id, name, name_key) VALUES('" + std::string(kBenchAlbum) + "', 'Bench', 'bench')");
    db.exec("INSERT INTO albums(id, name, name_key) VALUES('" + std::string(kOldAlbum) + "', 'Old', 'old')");
    db.exec("INSERT INTO albums(id, name, name_key) VALUES('" + std::string(kSmallAlbum) + "', 'Small', 'small')");
    SQLite::Statement a(db, "INSERT INTO album_photos(album_id, photo_id) VALUES(?, ?)");
    for (int i = 0; i < rows; ++i) {
      std::string id = common::newID();
      // Multiplying by a prime scatters the numbers, so name order differs from insertion order:
      // with 250,000 rows photo 1 is IMG_7919 and photo 32 is IMG_3408. The path also ends in i,
      // which keeps it unique whatever the name.
      std::string name = "IMG_" + std::to_string((i * 7919) % rows) + ".JPG";
      p.bind(1, id);
      p.bind(2, "/library/" + name + std::to_string(i));
      p.bind(3, "/library/" + name + std::to_string(i));
      p.bind(4, name);
      p.bind(5, benchMetadata(i));
      // Processed times are scattered too, so the recent sort cannot lean on insertion order. The
      // LL factor keeps the product in 64 bits.
      p.bind(6, static_cast<int64_t>(1700000000000LL + (i * 104729LL) % 100000000));
      if (i % 3 == 0) {
        p.bind(7, "00000000-0000-4000-8000-00000000000c");
        p.bind(8, (i % 1000) / 1000.0);
      } else {
        // Binding without a value stores NULL. It must be done explicitly because reset keeps old
        // bindings, and this photo would otherwise take over the category and distance of the one
        // before.
        p.bind(7);
        p.bind(8);
      }
      p.exec();
      p.reset();
      l.bind(1, root.ID);
      l.bind(2, id);
      l.bind(3, name);
      l.exec();
      l.reset();
      if (i % 23 == 0) {
        a.bind(1, kBenchAlbum);
        a.bind(2, id);
        a.exec();
        a.reset();
      }
      if (i % 61 == 0) {
        a.bind(1, kSmallAlbum);
        a.bind(2, id);
        a.exec();
        a.reset();
      }
      // An album of one old year: its newest photos lie behind every later one.
      if (i % 25 == 0) {
        // When i is a multiple of 25, the year term in benchMetadata is 0, so every dated photo in
        // this album was taken in 2000.
        a.bind(1, kOldAlbum);
        a.bind(2, id);
        a.exec();
        a.reset();
      }
    }
  });
  // Gathers the statistics SQLite's planner uses to choose indexes. It has to follow the inserts,
  // or it would describe empty tables.
  store->withDB([](SQLite::Database& db) { db.exec("ANALYZE"); });
  std::printf("browse: 60-photo first page of %d photos (target < 25 ms each)\n", rows);
  auto orders = [&] {
    for (const char* sort : {"recent", "name", "distance"}) {
      catalog::Filter f;
      f.Sort = sort;
      std::vector<double> times;
      for (int i = 0; i < 7; ++i) times.push_back(seconds([&] { store->GetPage(common::Context(), f); }));
      std::sort(times.begin(), times.end());
      std::printf("  %-8s median %.1f ms\n", sort, times[times.size() / 2] * 1000);
    }
    catalog::Filter cat;
    cat.Category = "00000000-0000-4000-8000-00000000000c";
    std::printf("  category view %.1f ms\n", best(5, [&] { store->GetPage(common::Context(), cat); }) * 1000);
  };
  orders();

  // The capture-date sorts beside them: first, middle and last pages (the last ones lie among
  // the undated photos), the category view, albums of 10,870 photos spread over the years, of
  // 10,000 of one old year and of 4,099, a name filter, and the year table the scrubber reads.
  std::printf("browse by date taken: 60-photo pages of the same %d photos, 6 in 7 dated (target < 25 ms)\n", rows);
  auto median7 = [](const std::function<void()>& fn) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) times.push_back(seconds(fn));
    return median(times) * 1000;
  };
  for (const char* sort : {catalog::kSortCapturedNewest, catalog::kSortCapturedOldest}) {
    for (int64_t offset : {int64_t{0}, int64_t{rows / 2}, int64_t{rows - 60}}) {
      catalog::Filter f;
      f.Sort = sort;
      f.Offset = offset;
      std::printf("  %-15s offset %-7lld median %.1f ms\n", sort, static_cast<long long>(offset),
                  median7([&] { store->GetPage(common::Context(), f); }));
    }
  }
  catalog::Filter byDate;
  byDate.Sort = catalog::kSortCapturedNewest;
  catalog::Filter catByDate = byDate;
  catByDate.Category = "00000000-0000-4000-8000-00000000000c";
  catalog::Filter albumByDate = byDate;
  albumByDate.Album = kBenchAlbum;
  catalog::Filter oldAlbumByDate = byDate;
  oldAlbumByDate.Album = kOldAlbum;
  catalog::Filter smallAlbumByDate = byDate;
  smallAlbumByDate.Album = kSmallAlbum;
  catalog::Filter nameByDate = byDate;
  nameByDate.Name = "IMG_1";
  const struct {
    const char* label;
    catalog::Filter filter;
  } scopes[] = {{"all photos", byDate},        {"category", catByDate},           {"album", albumByDate},
                {"old album", oldAlbumByDate}, {"small album", smallAlbumByDate}, {"name filter", nameByDate}};
  // Each album both ways, at its first, middle and last page (the last among its undated photos).
  for (const auto& scope : {scopes[2], scopes[3], scopes[4]}) {
    catalog::Filter f = scope.filter;
    // The album's size fixes the offsets below: 10,870 photos give 0, 5435 and 10810. The lower
    // bound of 0 there covers albums shorter than one page.
    const int64_t total = store->GetPage(common::Context(), f).Total;
    for (const char* sort : {catalog::kSortCapturedNewest, catalog::kSortCapturedOldest}) {
      f.Sort = sort;
      std::printf("  %-12s %-15s", scope.label, sort);
      for (int64_t offset : {int64_t{0}, total / 2, std::max<int64_t>(0, total - 60)}) {
        f.Offset = offset;
        std::printf(" offset %lld %.1f ms", static_cast<long long>(offset),
                    median7([&] { store->GetPage(common::Context(), f); }));
      }
      std::printf("\n");
    }
  }
  for (const auto& scope : scopes) {
    // This untimed call supplies the year and undated counts; the timeline is read again under the
    // clock for the printed time.
    catalog::Timeline t = store->GetTimeline(common::Context(), scope.filter);
    catalog::Filter recent = scope.filter;
    recent.Sort = "recent";
    std::printf("  %-12s first page %.1f ms (newest read first: %.1f ms), timeline %.1f ms (%zu years, %lld undated)\n",
                scope.label, median7([&] { store->GetPage(common::Context(), scope.filter); }),
                median7([&] { store->GetPage(common::Context(), recent); }),
                median7([&] { store->GetTimeline(common::Context(), scope.filter); }), t.Years.size(),
                static_cast<long long>(t.Undated));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "all";
  double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  // atof gives 0 for text that is not a number, so such an argument, like a zero or negative one,
  // falls back to full size.
  if (scale <= 0) scale = 1;
  if (which == "browse" || which == "all") browseBench(scale);
  if (which == "rescan" || which == "all") rescanBench(scale);
  if (which == "import" || which == "all") importBench(scale);
  return 0;
}
