// A selection of photos assigned a category by hand and undone, through the service's own
// operations (`AssignMany`, `Undo`) on a catalog file of many photos, beside the same photos
// assigned one `Assign` call at a time as a page without the bulk operation would do.
//
//   selection_bench [--library N] [--selection N] [--rounds N]
//
// Defaults: a library of 250,000 photos, a selection of 10,000 spread over it, 7 rounds; the
// median and the worst round are printed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/library.h"
#include "bench_library.h"
#include "bench_util.h"
#include "catalog/sql.h"
#include "catalog/store.h"
#include "catalog/store_db.h"
#include "common/util.h"

using namespace ondalux;
using bench::Clock;
using bench::millis;
using Json = nlohmann::ordered_json;

namespace {

// LIBRARY photos, one in three with an automatic category; returns their ids in row order.
std::vector<std::string> fill(catalog::Store& store, const std::string& category, int library) {
  common::Context ctx;
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(library));
  store.transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement p(db,
                        "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                        "metadata, processed, category_id, distance, assigned_space) VALUES(?, ?, ?, ?, 1000, 1, "
                        "'', 'ready', '', '{}', ?, nullif(?, ''), ?, ?)");
    for (int i = 0; i < library; ++i) {
      std::string id = common::newID();
      std::string path = "/library/IMG_" + std::to_string(i) + ".JPG";
      bool automatic = i % 3 == 0;
      p.bind(1, id);
      p.bind(2, path);
      p.bind(3, path);
      p.bind(4, "IMG_" + std::to_string(i) + ".JPG");
      p.bind(5, static_cast<int64_t>(1700000000000LL + i));
      p.bind(6, automatic ? category : std::string());
      if (automatic) p.bind(7, 0.5 + (i % 100) / 1000.0);
      else p.bind(7);
      p.bind(8, automatic ? std::string("bench-space") : std::string());
      p.exec();
      p.reset();
      ids.push_back(std::move(id));
    }
  });
  return ids;
}

struct Times {
  std::vector<double> t;
  void add(double ms) { t.push_back(ms); }
  double median() {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
  double worst() { return *std::max_element(t.begin(), t.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  int library = 250000, selection = 10000, rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--library") library = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--selection") selection = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  selection = std::min(selection, library);
  const std::string work = bench::makeWorkDir("selection");
  if (work.empty()) return 1;
  try {
    common::Context ctx;
    bench::StartedLibrary started(work);
    app::Library& lib = started.lib;
    auto categories = lib.store().Categories(ctx);
    const std::string automatic = categories.at(0).ID, chosen = categories.at(1).ID;
    auto t = Clock::now();
    std::vector<std::string> ids = fill(lib.store(), automatic, library);
    std::printf("library: %d photos written in %.0f ms; selection of %d spread over it; %d rounds\n", library,
                millis(t), selection, rounds);

    // Every (library / selection)-th photo, so the rows lie all over the table; and as many photos
    // read one after the other (a Shift+click range of one import), whose rows lie together.
    Json picked = Json::array(), together = Json::array();
    const size_t step = static_cast<size_t>(library / selection);
    for (size_t i = 0; i < ids.size() && picked.size() < static_cast<size_t>(selection); i += step)
      picked.push_back(ids[i]);
    for (size_t i = 0; i < static_cast<size_t>(selection); ++i)
      together.push_back(ids[ids.size() / 2 + i - selection / 2]);

    // The read of the prior assignments alone, as AssignMany does it before writing.
    std::vector<std::string> pickedIDs = picked.get<std::vector<std::string>>();
    Times reads;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      lib.store().withDB([&](SQLite::Database& db) {
        catalog::Condition c = catalog::idsArgs(pickedIDs);
        SQLite::Statement st(
            db, "SELECT id, category_id, manual, distance, assigned_space FROM photos WHERE id IN (" + c.SQL + ")");
        catalog::bindArgs(st, c.Args);
        while (st.executeStep()) {
        }
      });
      reads.add(millis(t));
    }

    Times assigns, undos, singles, assignsTogether, undosTogether;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      lib.operations().call(ctx, "AssignMany", Json::array({picked, chosen}));
      assigns.add(millis(t));
      t = Clock::now();
      lib.operations().call(ctx, "Undo", Json::array());
      undos.add(millis(t));
      t = Clock::now();
      lib.operations().call(ctx, "AssignMany", Json::array({together, chosen}));
      assignsTogether.add(millis(t));
      t = Clock::now();
      lib.operations().call(ctx, "Undo", Json::array());
      undosTogether.add(millis(t));
    }
    // One call per photo, as without the bulk operation; fewer rounds, it is slow.
    for (int r = 0; r < std::min(rounds, 3); ++r) {
      t = Clock::now();
      for (const auto& id : picked) lib.operations().call(ctx, "Assign", Json::array({id, chosen}));
      singles.add(millis(t));
      lib.operations().call(ctx, "Undo", Json::array());
    }
    std::printf("reading the prior assignments of the spread selection alone: %.1f ms median, %.1f ms worst\n",
                reads.median(), reads.worst());
    std::printf("AssignMany of %d photos spread over the library (one transaction): %.1f ms median, %.1f ms worst\n",
                selection, assigns.median(), assigns.worst());
    std::printf("Undo of it (every prior assignment written back): %.1f ms median, %.1f ms worst\n", undos.median(),
                undos.worst());
    std::printf("AssignMany of %d photos read one after the other: %.1f ms median, %.1f ms worst\n", selection,
                assignsTogether.median(), assignsTogether.worst());
    std::printf("Undo of it: %.1f ms median, %.1f ms worst\n", undosTogether.median(), undosTogether.worst());
    std::printf("the same photos by %d Assign calls: %.0f ms median, %.0f ms worst\n", selection, singles.median(),
                singles.worst());
    lib.ServiceShutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "selection_bench: %s\n", e.what());
    std::filesystem::remove_all(work);
    return 1;
  }
  std::filesystem::remove_all(work);
  return 0;
}
