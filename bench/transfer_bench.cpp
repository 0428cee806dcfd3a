// Reading library archives of up to 512 MiB made of many small values: the peak and the kept
// resident memory of ReadArchiveFile followed by the restore into an empty catalog (every photo
// a placeholder), per shape of archive; beside it, for a smaller archive, what reading the whole
// file and parsing it into one tree costs (how archives were read before).
//
//   transfer_bench [--mib N] [--tree-mib N] [--dir DIR]

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "catalog/store.h"
#include "library/transfer.h"

namespace ondalux::bench {
namespace {

std::string idOf(size_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zx", i);
  return buf;
}

// Writes an archive of about BYTES to PATH: HEAD, then items from ITEM(i) joined by SEPARATOR
// until the size is reached, then TAIL.
void writeArchive(const std::string& path, size_t bytes, const std::string& head,
                  const std::function<std::string(size_t)>& item, const std::string& tail,
                  const std::string& separator = ",") {
  std::ofstream out(path, std::ios::binary);
  size_t size = head.size() + tail.size();
  out << head;
  std::string chunk;
  for (size_t i = 0;; ++i) {
    std::string next = (i ? separator : "") + item(i);
    if (size + next.size() > bytes) break;
    chunk += next;
    size += next.size();
    if (chunk.size() > (1u << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk << tail;
}

std::string photos(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"id":")" + idOf(i) + R"(","name":"p.jpg"})";
  return out;
}

struct Shape {
  const char* name;
  std::string head, tail;
  std::function<std::string(size_t)> item;
  std::string separator = ",";
};

}  // namespace
}  // namespace ondalux::bench

int main(int argc, char** argv) {
  using namespace ondalux;
  using namespace ondalux::bench;
  size_t mib = 511, treeMiB = 64;
  std::string dir = makeWorkDir("transfer");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoul(argv[i + 1]);
    else if (a == "--tree-mib") treeMiB = std::stoul(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
  }
  const size_t bytes = mib << 20;
  const std::string all = photos(catalog::kMaxArchivePhotos);
  const Shape shapes[] = {
      {"photo entries past the limit", R"({"schema":1,"photos":[)", "]}",
       [](size_t i) { return R"({"id":")" + idOf(i) + R"(","name":"p.jpg"})"; }},
      {"small objects under an unknown key", R"({"schema":1,"photos":[)" + photos(1000) + R"(],"later":[)", "]}",
       [](size_t) { return std::string(R"({"a":1})"); }},
      {"history entries past the limit", R"({"schema":1,"history":[)", "]}",
       [](size_t i) { return R"({"text":"q)" + std::to_string(i % 97) + R"("})"; }},
      {"example images past ten a category", R"({"schema":1,"categories":[{"images":[)", "]}]}",
       [](size_t) { return std::string(R"({"name":"a.jpg","data":"Zg=="})"); }},
      {"one text of the whole size", R"({"schema":1,"categories":[{"name":"a","query":")", R"("}]})",
       [](size_t) { return std::string(4096, 'x'); }, ""},
      {"albums listing 250,000 photos each",
       R"({"schema":1,"photos":[)" + all + R"(],"albums":[{"name":"a0","photos":[)", "]}]}",
       [](size_t i) {
         size_t n = catalog::kMaxArchivePhotos;
         std::string id = "\"" + idOf(i % n) + "\"";
         if (i % n == n - 1)
           id += R"(]},{"name":"a)" + std::to_string(i / n + 1) + R"(","photos":[)" + "\"" + idOf(0) + "\"";
         return id;
       }},
  };
  std::printf("%-38s %8s %9s %11s %11s  %s\n", "archive", "MiB", "seconds", "peak MiB", "kept MiB", "outcome");
  for (const auto& shape : shapes) {
    std::string path = dir + "/archive.json";
    writeArchive(path, bytes, shape.head, shape.item, shape.tail, shape.separator);
    double fileMiB = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    std::string catalogDir = dir + "/catalog";
    std::filesystem::remove_all(catalogDir);
    auto store = catalog::Store::Open(common::Context(), catalogDir);
    catalog::Root parent{common::newID(), dir + "/nowhere"};
    ::malloc_trim(0);
    double base = statusMiB("VmRSS");
    resetPeak();
    auto t0 = Clock::now();
    std::string outcome;
    try {
      auto result = library::Restore(common::Context(), *store, library::ReadArchiveFile(path), parent);
      outcome = "restored " + std::to_string(result.Photos) + " photos";
    } catch (const std::exception& e) {
      outcome = std::string("refused: ") + e.what();
    }
    double took = seconds(t0);
    std::printf("%-38s %8.0f %9.1f %11.0f %11.0f  %s\n", shape.name, fileMiB, took, statusMiB("VmHWM") - base,
                statusMiB("VmRSS") - base, outcome.c_str());
    std::fflush(stdout);
    store->Close();
    std::filesystem::remove(path);
  }

  // The whole-tree reading, on a smaller archive of photo entries.
  std::string path = dir + "/tree.json";
  writeArchive(
      path, treeMiB << 20, R"({"schema":1,"photos":[)",
      [](size_t i) { return R"({"id":")" + idOf(i) + R"(","name":"p.jpg"})"; }, "]}");
  ::malloc_trim(0);
  double base = statusMiB("VmRSS");
  resetPeak();
  auto t0 = Clock::now();
  {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json tree = nlohmann::json::parse(text);
    std::printf("%-38s %8zu %9.1f %11.0f %11.0f  %s\n", "whole tree (before), photo entries", treeMiB, seconds(t0),
                statusMiB("VmHWM") - base, statusMiB("VmRSS") - base, "parsed, tree still held");
  }
  std::printf("%-38s %8s %9s %11s %11.0f  %s\n", "", "", "", "", statusMiB("VmRSS") - base,
              "tree freed, without a trim");
  std::filesystem::remove_all(dir);
  return 0;
}
