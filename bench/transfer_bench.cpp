// Reading library archives of up to 512 MiB made of many small values: the peak and the kept
// resident memory of ReadArchiveFile followed by the restore into an empty catalog (every photo
// a placeholder), per shape of archive; beside it, for a smaller archive, what reading the whole
// file and parsing it into one tree costs (how archives were read before).
//
//   transfer_bench [--mib N] [--tree-mib N] [--dir DIR]
//
// With --import N it instead times importing an archive of N photos (nine in ten found below the
// parent folder as JPEG files --side pixels wide, default 320, so thumbnails have their full size; the rest
// placeholders; six categories, ten albums, a history) into an empty catalog: the whole import and its one write
// transaction, each --rounds times into a fresh catalog, and checks every round's catalog against what the archive says
// it must hold and against the first round's.

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "catalog/sql.h"
#include "catalog/store.h"
#include "catalog/store_db.h"
#include "media/media.h"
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

// Random-looking version 4 ids from RNG, the same every run, so that two builds' catalogs can be
// compared row for row.
std::string randomID(std::mt19937_64& rng) {
  uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// An archive of N photos below DIR/pics, with the files for nine in ten of them.
catalog::Transfer importArchive(const std::string& dir, size_t n, int side) {
  catalog::Transfer t;
  std::mt19937_64 ids(9);
  for (int c = 0; c < 6; ++c) {
    catalog::TransferCategory cat;
    cat.ID = randomID(ids);
    cat.Name = "Category " + std::to_string(c);
    cat.Query = "a photo of thing " + std::to_string(c);
    cat.CLIP = 0.21, cat.SigLIP = 0.05;
    t.Categories.push_back(std::move(cat));
  }
  std::mt19937 rng(5);
  for (size_t i = 0; i < n; ++i) {
    catalog::TransferPhoto p;
    p.ID = randomID(ids);
    std::string folder = "d" + std::to_string(i % 97);
    p.Name = "IMG_" + std::to_string(10000 + i) + ".jpg";
    p.Relative = "pics/" + folder + "/" + p.Name;
    std::string bytes = grainyJpeg(side, side * 3 / 4, static_cast<int>(i));
    p.SHA256 = media::SHA(bytes);
    if (i % 10 != 9) {
      std::filesystem::create_directories(dir + "/pics/" + folder);
      std::ofstream(dir + "/" + p.Relative, std::ios::binary) << bytes;
    }
    if (rng() % 3) p.Category = t.Categories[rng() % t.Categories.size()].ID;
    p.Manual = !p.Category.empty() && rng() % 4 == 0;
    p.Processed = 1700000000000 + static_cast<int64_t>(i);
    t.Photos.push_back(std::move(p));
  }
  for (int a = 0; a < 10; ++a) {
    catalog::TransferAlbum album;
    album.Name = "Album " + std::to_string(a);
    for (size_t i = static_cast<size_t>(a); i < n; i += 5) album.Members.push_back(static_cast<uint32_t>(i));
    t.Albums.push_back(std::move(album));
  }
  for (int q = 0; q < 20; ++q) t.History.push_back({randomID(ids), "query " + std::to_string(q), 1700000000000 + q});
  return t;
}

// What the catalog holds after an import, in an order and form independent of generated ids.
std::string catalogText(catalog::Store& store) {
  return store.withDB([](SQLite::Database& db) {
    std::string out;
    auto dump = [&](const std::string& sql) {
      SQLite::Statement st(db, sql);
      while (st.executeStep()) {
        for (int c = 0; c < st.getColumnCount(); ++c) out += st.getColumn(c).getString() + "|";
        out += "\n";
      }
    };
    dump(
        "SELECT p.id, p.path, p.path_key, p.name, p.size, p.digest, p.status, p.problem, p.metadata, p.processed,"
        " coalesce(c.name, ''), p.manual, coalesce(p.distance, 'none'), p.assigned_space, length(t.data),"
        " rp.relative, rp.seen, rp.present, r.path, r.individual FROM photos p"
        " LEFT JOIN categories c ON c.id = p.category_id LEFT JOIN thumbs t ON t.photo_id = p.id"
        " LEFT JOIN root_photos rp ON rp.photo_id = p.id LEFT JOIN roots r ON r.id = rp.root_id ORDER BY p.id");
    dump("SELECT name, query, position, clip, siglip FROM categories ORDER BY position");
    dump("SELECT a.name, ap.photo_id FROM albums a JOIN album_photos ap ON ap.album_id = a.id ORDER BY a.name, 2");
    dump("SELECT query, at FROM history ORDER BY at, query");
    return out;
  });
}

// Checks the catalog against the archive itself: every photo by its id, found or a placeholder,
// its category and manual flag, a thumbnail exactly for the found ones, and its albums.
std::string mismatch(catalog::Store& store, const catalog::Transfer& t, const std::string& dir) {
  std::map<std::string, std::string> categoryNames;
  for (const auto& c : t.Categories) categoryNames[c.ID] = c.Name;
  return store.withDB([&](SQLite::Database& db) -> std::string {
    SQLite::Statement st(db,
                         "SELECT p.path, p.status, coalesce(c.name, '') AS category, p.manual,"
                         " (SELECT count(*) FROM thumbs t WHERE t.photo_id = p.id) AS thumbs,"
                         " (SELECT count(*) FROM album_photos ap WHERE ap.photo_id = p.id) AS albums"
                         " FROM photos p LEFT JOIN categories c ON c.id = p.category_id WHERE p.id = ?");
    for (size_t i = 0; i < t.Photos.size(); ++i) {
      const auto& p = t.Photos[i];
      catalog::rebind(st, p.ID);
      if (!st.executeStep()) return "photo " + p.ID + " missing";
      bool found = i % 10 != 9;
      std::string category = p.Category.empty() ? "" : categoryNames[p.Category];
      std::string field = found && st.getColumn("path").getString() != dir + "/" + p.Relative       ? "path"
                          : st.getColumn("status").getString() != (found ? "ready" : "unavailable") ? "status"
                          : st.getColumn("category").getString() != category                        ? "category"
                          : st.getColumn("manual").getInt() != (p.Manual ? 1 : 0)                   ? "manual"
                          : st.getColumn("thumbs").getInt() != (found ? 1 : 0)                      ? "thumbnail"
                          : st.getColumn("albums").getInt() != (i < 5 ? 1 : 2)                      ? "albums"
                                                                                                    : "";
      if (!field.empty()) return "photo " + std::to_string(i) + ": wrong " + field;
    }
    return "";
  });
}

}  // namespace
}  // namespace ondalux::bench

namespace {

int importBench(const std::string& dir, size_t n, int rounds, int side) {
  using namespace ondalux;
  using namespace ondalux::bench;
  auto t0 = Clock::now();
  const catalog::Transfer archive = importArchive(dir, n, side);
  std::printf("import: archive of %zu photos and their files made in %.1f s\n", n, seconds(t0));
  std::printf("%5s %12s %14s %s\n", "round", "import s", "transaction s", "catalog");
  std::string first;
  bool allRight = true;
  for (int r = 0; r < rounds; ++r) {
    std::string catalogDir = dir + "/catalog" + std::to_string(r);
    auto store = catalog::Store::Open(common::Context(), catalogDir);
    catalog::Root parent{common::newID(), dir};
    double transaction = 0;
    t0 = Clock::now();
    catalog::Transfer copy = archive;
    auto result = library::Restore(common::Context(), *store, std::move(copy), parent,
                                   [&](const std::function<catalog::TransferResult()>& write) {
                                     auto t1 = Clock::now();
                                     auto out = write();
                                     transaction = seconds(t1);
                                     return out;
                                   });
    double total = seconds(t0);
    std::string wrong = mismatch(*store, archive, dir);
    if (wrong.empty() && result.Photos != static_cast<int64_t>(n)) wrong = "wrong photo count";
    if (wrong.empty() && result.Missing != static_cast<int64_t>(n / 10)) wrong = "wrong placeholder count";
    std::string text = catalogText(*store);
    if (wrong.empty() && r == 0) first = text;
    if (wrong.empty() && text != first) wrong = "differs from the first round";
    allRight = allRight && wrong.empty();
    std::printf("%5d %12.2f %14.2f %s (%zu bytes of rows)\n", r + 1, total, transaction,
                wrong.empty() ? "as the archive says" : wrong.c_str(), text.size());
    std::fflush(stdout);
    store->Close();
    std::filesystem::remove_all(catalogDir);
  }
  std::string file = dir + "/catalog.txt";
  std::ofstream(file, std::ios::binary) << first;
  std::printf("rows of the imported catalog written to %s\n", file.c_str());
  return allRight ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ondalux;
  using namespace ondalux::bench;
  size_t mib = 511, treeMiB = 64, importPhotos = 0;
  int rounds = 3, side = 320;
  std::string dir = makeWorkDir("transfer");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoul(argv[i + 1]);
    else if (a == "--import") importPhotos = std::stoul(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--side") side = std::stoi(argv[i + 1]);
    else if (a == "--tree-mib") treeMiB = std::stoul(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
  }
  if (importPhotos > 0) return importBench(dir, importPhotos, rounds, side);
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
