// Statistics and library transfer on large catalogs.
//
//   stats      Store::Stats on a catalog of --photos rows (default 250,000): 35 categories, three
//              quarters of the photos assigned with a distance, a third tagged, 500 import jobs
//   export     ExportArchive of a library of --transfer real JPEG files (default 20,000)
//   import     Restore of that archive into a fresh catalog: the whole call, its pre-pass (read,
//              digest, decode, thumbnail on every usable processor) and its one transaction

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/files.h"
#include "common/util.h"
#include "library/transfer.h"
#include "media/media.h"

using namespace ondalux;
using bench::Clock;
using bench::millis;

namespace {

// mkdtemp replaces the six X's in the buffer itself, so the path is built in a mutable string and
// returned with the final name. The folder exists on return, and the caller removes it.
std::string tempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A small photo-like JPEG whose bytes differ with SEED.
std::string jpeg(int seed, int w, int h) {
  // The cast comes first so that the product is computed in size_t: 640 x 480 needs 921,600 bytes,
  // three a pixel with no row padding.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(static_cast<unsigned>(seed));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      int grain = static_cast<int>(rng() % 16);
      // The mask wraps bright values round to dark: with w = 640, x = 639 and seed 10, a grain of
      // 5 gives 254 + 10 + 5 = 269, stored as 13.
      p[0] = static_cast<unsigned char>((x * 255 / w + seed + grain) & 255);
      p[1] = static_cast<unsigned char>((y * 255 / h + grain) & 255);
      // Seeds 256 apart share the same base colours, because 256 * 7 is also a multiple of 256.
      // The seeded grain is what still tells those pictures apart.
      p[2] = static_cast<unsigned char>((seed * 7 + grain) & 255);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null buffer with size 0 makes TurboJPEG allocate the output, hence tjFree below. The pitch
  // of 0 means tightly packed rows, as laid out above.
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 88, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// Binds ?1 to ?5 in argument order, so ST must number its placeholders this way; the statement in
// benchTransfer uses ?2 for both path and path_key.
void insertPhoto(SQLite::Statement& st, const std::string& id, const std::string& path, int64_t size,
                 const std::string& digest) {
  catalog::rebind(st, id, path, common::baseName(path), size, digest).exec();
}

// Fills a fresh catalog in one transaction, times the whole Stats call, then runs single queries
// to show which of them carries the cost.
void benchStats(int64_t photos) {
  std::string dir = tempDir("ondalux-bench-stats");
  common::Context ctx;
  auto store = catalog::Store::Open(ctx, dir);
  std::mt19937 rng(7);
  store->transaction(ctx, [&](SQLite::Database& db) {
    std::vector<std::string> categories;
    // The categories are the ones a newly opened store already holds. The modulo below needs at
    // least one.
    SQLite::Statement cats(db, "SELECT id FROM categories");
    while (cats.executeStep()) categories.push_back(cats.getColumn(0).getString());
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed, category_id, distance) VALUES(?1, ?2, ?2, ?3, 1, 1, 'd', 'ready', "
                            "'', '{}', 1, nullif(?4, ''), ?5)");
    SQLite::Statement tag(
        db, "INSERT INTO tags(photo_id, source, name, confidence, text, box) VALUES(?, ?, 'x', 1, '', '')");
    std::uniform_real_distribution<double> distance(1.05, 1.55);
    for (int64_t i = 0; i < photos; ++i) {
      std::string id = common::newID();
      // Photos 0, 4, 8 and so on stay unassigned. They bind an empty category, which nullif in the
      // insert turns into NULL.
      bool assigned = i % 4 != 0;
      catalog::rebind(photo, id, "/photos/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg",
                      assigned ? categories[static_cast<size_t>(i) % categories.size()] : std::string(),
                      assigned ? distance(rng) : 0.0)
          .exec();
      // Photo 0 gets a face tag, 3 a scene tag, 6 a face tag: a third are tagged, split evenly
      // between the two sources.
      if (i % 3 == 0) catalog::rebind(tag, id, i % 2 ? "scene" : "face").exec();
    }
    // Unassigned photos were inserted with distance 0.0. Clearing it keeps them out of the
    // distance queries, which select non-null values.
    db.exec("UPDATE photos SET distance = NULL WHERE category_id IS NULL");
    SQLite::Statement job(
        db, "INSERT INTO jobs(id, kind, target, state, started) VALUES(?, 'import', '{}', 'completed', ?)");
    for (int i = 0; i < 500; ++i) catalog::rebind(job, common::newID(), static_cast<int64_t>(i)).exec();
  });
  store->Stats(ctx);  // warm the page cache once
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) {
    auto t = Clock::now();
    catalog::Statistics s = store->Stats(ctx);
    runs.push_back(millis(t));
    // Checked after the time is taken, so the comparison adds nothing to the measurement.
    if (s.Total != photos) throw std::runtime_error("unexpected total");
  }
  // Once the seven times are sorted, runs[3] is the median and the two ends are the fastest and
  // slowest.
  std::sort(runs.begin(), runs.end());
  // Where the time goes: each of the operation's queries alone, stepped through.
  for (
      const char* query :
      {"SELECT (SELECT count(*) FROM photos), (SELECT count(*) FROM categories),"
       " (SELECT count(DISTINCT photo_id) FROM tags), (SELECT count(*) FROM jobs WHERE kind = 'import')",
       "SELECT category_id, rowid FROM photos INDEXED BY by_category WHERE category_id IS NOT NULL",
       "SELECT rowid, distance FROM photos INDEXED BY by_distance WHERE distance IS NULL = 0 AND distance IS NOT NULL ORDER BY distance",
       "SELECT source, count(*) FROM tags GROUP BY source ORDER BY source",
       "SELECT distance FROM photos WHERE category_id IS NOT NULL AND distance IS NOT NULL"}) {
    auto q = Clock::now();
    store->withDB([&](SQLite::Database& db) {
      SQLite::Statement st(db, query);
      // The empty body is deliberate: SQLite produces rows only as they are stepped, so without
      // the loop the time would cover little more than preparing the query.
      while (st.executeStep()) {
      }
    });
    std::printf("  %6.1f ms  %.70s\n", millis(q), query);
  }
  std::printf("stats: %lld photos, median %.1f ms, fastest %.1f ms, slowest %.1f ms (7 runs)\n",
              static_cast<long long>(photos), runs[3], runs.front(), runs.back());
  store->Close();
  std::filesystem::remove_all(dir);
}

// Writes real files and their catalog rows, exports that library, then restores the archive into a
// second, empty catalog. The photo folder must outlive the restore, which reads the files again.
void benchTransfer(int count) {
  std::string from = tempDir("ondalux-bench-from");
  std::string into = tempDir("ondalux-bench-into");
  std::string photos = tempDir("ondalux-bench-photos");
  common::Context ctx;
  auto source = catalog::Store::Open(ctx, from);
  auto t = Clock::now();
  size_t bytes = 0;
  source->transaction(ctx, [&](SQLite::Database& db) {
    catalog::Root root = catalog::addRoot(db, catalog::Root{common::newID(), photos, false, true});
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?1, ?2, ?2, ?3, ?4, 1, ?5, 'ready', '', '{}', 1)");
    SQLite::Statement link(
        db, "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES(?, ?, ?, '', 1)");
    for (int i = 0; i < count; ++i) {
      // At most 1000 files go in a folder: photo 2500 becomes 2/IMG_2500.jpg, the same relative
      // path its root link stores below.
      std::string folder = photos + "/" + std::to_string(i / 1000);
      std::filesystem::create_directories(folder);
      std::string name = "IMG_" + std::to_string(i) + ".jpg";
      std::string data = jpeg(i, 640, 480);
      bytes += data.size();
      // The temporary stream closes at the end of this statement, so the file is complete before
      // its row is inserted. Size and digest come from the same bytes in memory.
      std::ofstream(folder + "/" + name, std::ios::binary) << data;
      std::string id = common::newID();
      insertPhoto(photo, id, folder + "/" + name, static_cast<int64_t>(data.size()), media::SHA(data));
      catalog::rebind(link, root.ID, id, std::to_string(i / 1000) + "/" + name).exec();
    }
  });
  std::printf("transfer: %d photos of 640 x 480 (%.0f MiB) written in %.0f ms\n", count, bytes / 1048576.0, millis(t));

  t = Clock::now();
  std::string archive = library::ExportArchive(ctx, *source, photos);
  std::printf("export: %.0f ms, archive %.1f MiB\n", millis(t), archive.size() / 1048576.0);
  source->Close();

  auto target = catalog::Store::Open(ctx, into);
  // Points at the folder the photos were written to, under a new ID, since the target catalog has
  // no roots from the source.
  catalog::Root parent{common::newID(), photos, false, true};
  double writeMs = 0;
  t = Clock::now();
  catalog::TransferResult r =
      library::Restore(ctx, *target, archive, parent, [&](const std::function<catalog::TransferResult()>& write) {
        // The callback times the write step from inside Restore. The pre-pass is what remains of
        // the whole call: 9000 ms in all with 1500 ms here leaves 7500 ms.
        auto w = Clock::now();
        auto result = write();
        writeMs = millis(w);
        return result;
      });
  double total = millis(t);
  std::printf(
      "import: %.0f ms in all on %d processors; pre-pass %.0f ms, transaction %.0f ms; %lld written, "
      "%lld missing\n",
      total, common::usableProcessors(), total - writeMs, writeMs, static_cast<long long>(r.Photos),
      static_cast<long long>(r.Missing));
  target->Close();
  for (const auto& d : {from, into, photos}) std::filesystem::remove_all(d);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t photos = 250000;
  int transfer = 20000;
  // Options are read in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--photos") photos = std::atoll(argv[i + 1]);
    if (flag == "--transfer") transfer = std::atoi(argv[i + 1]);
  }
  benchStats(photos);
  // A count of zero skips the transfer part, which leaves a quick run of the statistics alone.
  if (transfer > 0) benchTransfer(transfer);
}
