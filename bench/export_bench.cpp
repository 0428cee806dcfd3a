// Export throughput beside `cp` of the same files to the same file system, in one run.
//
//   cp       `cp -r` of the originals folder, then `sync -f` of the file system (the export's
//            copies are on stable storage when it finishes; cp's only after a sync), and cp
//            alone
//   export   PreparedExport::Run over the same photos into a new export folder: each file read
//            once into the copy and SHA-256 together, synced, published by hard link
//
// The two alternate for --rounds rounds (default 2), each output removed before the next, so
// that both meet the page cache in the same state. Options: --photos N (default 2000), --mb M
// (file size, default 6), --dir D (work folder, default the system's temporary folder).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/discover.h"
#include "library/export.h"

using namespace ondalux;
using bench::Clock;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 2000, mb = 6, rounds = 2;
  std::string dir = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--photos") photos = std::atoi(argv[i + 1]);
    else if (a == "--mb") mb = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
  }
  std::string work = dir + "/ondalux-export-bench-" + common::newID().substr(0, 8);
  std::string originals = work + "/originals";
  fs::create_directories(originals);
  const int64_t size = int64_t(mb) << 20;
  const double totalMB = double(size) * photos / 1e6;

  // Distinct files: one random block, its first bytes changed per file.
  std::string block(static_cast<size_t>(size), '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&block[i], &v, 8);
  }
  auto store = catalog::Store::Open(common::Context(), work + "/data");
  catalog::Root root;
  std::vector<std::string> names;
  for (int i = 0; i < photos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05d.JPG", i);
    std::memcpy(&block[0], name, std::strlen(name));
    std::ofstream(originals + "/" + name, std::ios::binary).write(block.data(), size);
    names.push_back(name);
  }
  root = store->AddRoot(common::Context(), library::RecognizePath(originals));
  for (const auto& name : names) {
    std::string path = originals + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    struct stat st {};
    ::stat(path.c_str(), &st);
    catalog::Photo p;
    p.ID = common::newID();
    p.Path = path;
    p.Name = name;
    p.Size = st.st_size;
    p.Modified = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    p.Digest = common::sha256Hex(bytes);
    p.Status = catalog::photo_status::Ready;
    p.Present = true;
    store->SavePhoto(common::Context(), p, root.ID, name, "bench", "");
  }
  run("sync -f " + shellQuote(work));
  std::printf("%d photos of %d MiB (%.0f MB) in %s\n", photos, mb, totalMB, work.c_str());

  library::Export request;
  request.Folder = fs::canonical(work).string();
  auto plan = request.Prepare(common::Context(), *store).first;

  std::vector<double> cpSync, cpAlone, exported;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    run("cp -r " + shellQuote(originals) + " " + shellQuote(work + "/cp-out"));
    cpAlone.push_back(seconds(t));
    run("sync -f " + shellQuote(work));
    cpSync.push_back(seconds(t));
    fs::remove_all(work + "/cp-out");
    run("sync -f " + shellQuote(work));

    catalog::Job job;
    job.ID = common::newID();
    t = Clock::now();
    plan.Run(common::Context(), *store, *store, job, [] {});
    exported.push_back(seconds(t));
    if (job.Failed != 0) {
      std::fprintf(stderr, "export failed: %s\n", job.Detail.c_str());
      return 1;
    }
    fs::remove_all(plan.directory());
    run("sync -f " + shellQuote(work));
    std::printf("round %d: cp %.1f s (%.1f s with sync), export %.1f s\n", r + 1, cpAlone.back(), cpSync.back(),
                exported.back());
  }
  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  double cpRate = totalMB / best(cpSync), cpAloneRate = totalMB / best(cpAlone), exportRate = totalMB / best(exported);
  std::printf("cp + sync  %.0f MB/s\ncp alone   %.0f MB/s\nexport     %.0f MB/s (%.2fx cp + sync, %.2fx cp alone)\n",
              cpRate, cpAloneRate, exportRate, exportRate / cpRate, exportRate / cpAloneRate);
  store->Close();
  fs::remove_all(work);
  return 0;
}
