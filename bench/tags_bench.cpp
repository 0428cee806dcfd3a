// Tagging speed.
//
//   detectors   per kind on a 24-megapixel photo, from the full photo (as before) and from the working
//               copy the tagger now gives them: the whole run, its input preparation (resize and
//               normalisation) and its output decoding with suppression; the network is the rest.
//               Also how far the input from the copy is from the input from the full photo
//   pass        TagAll over N photos with scene labels, both detectors and the real tesseract:
//               wall time, CPU time of the process and its children, reads per photo
//   search      SearchText phrase queries over M recognised-text documents, first page, beside
//               the same page ranked by SQL (`ORDER BY rank`), which it must equal
//
// Options: --photos N (default 1000), --docs M (default 100000), --side S (pass photo width,
// default 1600).

#include <sys/resource.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "catalog/tags.h"
#include "common/environment.h"
#include "common/files.h"
#include "common/util.h"
#include "library/discover.h"
#include "library/import.h"
#include "library/ocr.h"
#include "library/tagging.h"
#include "media/media.h"
#include "vision/detector.h"
#include "vision/encoder.h"
#include "vision/signing.h"

using namespace ondalux;
using bench::Clock;
using bench::millis;

namespace {

// Sums user and system time of this process and its children since the start, so callers take the
// difference of two readings. The operating system adds a child's time only once it has ended and
// been waited for.
double cpuSeconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  // Seconds plus microseconds as a fraction: 2 s and 500000 µs become 2.5.
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

// A photo-like picture: smooth colour fields with some texture, the same every run.
media::Image picture(uint32_t w, uint32_t h, int seed) {
  // The pixels start out uninitialised, so the loop has to write all four channels of every pixel,
  // alpha included.
  media::Image img = media::Image::uninitialised(w, h);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      // The seed shifts the red and blue fields, which keeps the pictures of a pass different from
      // each other. With seed 1, the middle column of a 6000 pixel wide image has red 127 + 37 =
      // 164.
      p[0] = static_cast<uint8_t>((x * 255 / w + seed * 37) & 255);
      p[1] = static_cast<uint8_t>((y * 255 / h + (rng() & 15)) & 255);
      p[2] = static_cast<uint8_t>(((x + y) / 8 + seed) & 255);
      p[3] = 255;
    }
  return img;
}

// Pitch 0 tells the encoder that RGBA rows follow each other without padding. The encoder
// allocates the output, which is copied into the string and then released with tjFree.
std::string jpeg(const media::Image& img) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, img.Pixels.data(), static_cast<int>(img.Width), 0, static_cast<int>(img.Height), TJPF_RGBA, &out,
              &size, TJSAMP_420, 88, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

void detectors(const std::string& runtime) {
  media::Image photo = picture(6000, 4000, 1);
  std::printf("detectors on %ux%u; the working copy has %u pixels on its longer side\n", photo.Width, photo.Height,
              library::kWorkingSide);
  constexpr int kRuns = 5;
  double copyMs = 0;
  media::Image copy;
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    copy = media::WorkingCopy(photo, library::kWorkingSide);
    copyMs += millis(t) / kRuns;
  }
  std::printf("  working copy (once a photo, shared with OCR, which made the same scaling before): %.1f ms\n", copyMs);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0, 1);
  for (const char* kind : {"face", "animal"}) {
    std::string path = common::parentDir(runtime) + "/" + vision::detectorFile(kind) + ".onnx";
    auto d = vision::OpenDetector(kind, path, runtime);
    d->Run(common::Context(), photo, 0.5);  // warm-up
    // Side by side: the run and its input from the full photo (as before), and from the copy.
    double fullRun = 0, fullInput = 0, copyRun = 0, copyInput = 0, post = 0;
    std::vector<vision::Detection> fromFull, fromCopy;
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      fromFull = d->Run(common::Context(), photo, 0.3);
      fullRun += millis(t);
      t = Clock::now();
      auto input = vision::detectorInput(kind, photo);
      fullInput += millis(t);
      t = Clock::now();
      fromCopy = d->Run(common::Context(), copy, 0.3);
      copyRun += millis(t);
      t = Clock::now();
      input = vision::detectorInput(kind, copy);
      copyInput += millis(t);
    }
    // Decoding over outputs of the real sizes with noisy scores: more candidates than a photo.
    int side = std::string(kind) == "face" ? 640 : 416;
    std::vector<std::vector<float>> outputs;
    for (int part = 0; part < (std::string(kind) == "face" ? 3 : 2); ++part)
      for (int s : {8, 16, 32}) {
        size_t n = static_cast<size_t>((side / s) * (side / s));
        size_t per = std::string(kind) == "face" ? (part == 2 ? 4 : 1) : (part == 0 ? 80 : 32);
        std::vector<float> v(n * per);
        for (auto& x : v) x = part == 2 || (std::string(kind) == "animal" && part == 1) ? unit(rng) - 0.5f : unit(rng);
        outputs.push_back(std::move(v));
      }
    std::vector<std::span<const float>> spans(outputs.begin(), outputs.end());
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      vision::suppress(vision::decode(kind, side, spans, 0.5), vision::kDetectionOverlap);
      post += millis(t);
    }
    fullRun /= kRuns, fullInput /= kRuns, copyRun /= kRuns, copyInput /= kRuns, post /= kRuns;
    // The network's time is what the run spends beyond its input and decoding, taken from both.
    double network = ((fullRun - fullInput) + (copyRun - copyInput)) / 2 - post;
    // How far the network input from the copy is from the one from the full photo, in levels.
    std::vector<float> a = vision::detectorInput(kind, photo), b = vision::detectorInput(kind, copy);
    double scale = std::string(kind) == "face" ? 1 : 57.375, worst = 0, sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      double e = std::abs(a[i] - b[i]) * scale;
      worst = std::max(worst, e);
      sum += e;
    }
    double boxes = 0;
    bool same = fromFull.size() == fromCopy.size();
    for (size_t i = 0; same && i < fromFull.size(); ++i) {
      same = fromFull[i].Name == fromCopy[i].Name;
      for (int k = 0; k < 4; ++k) boxes = std::max(boxes, std::abs(fromFull[i].Box[k] - fromCopy[i].Box[k]));
    }
    std::printf(
        "  %-6s network %6.1f ms | full photo: run %6.1f ms, input %6.1f ms, pre+post %5.1f %% | copy: run "
        "%6.1f ms, input %5.1f ms, pre+post %5.1f %% (with the copy itself %5.1f %%)\n",
        kind, network, fullRun, fullInput, 100 * (fullInput + post) / network, copyRun, copyInput,
        100 * (copyInput + post) / network, 100 * (copyInput + post + copyMs) / network);
    std::printf(
        "         input from the copy vs the full photo: mean %.3f, worst %.1f levels; detections %zu vs %zu, "
        "%s, boxes within %.4f\n",
        b.empty() ? 0 : sum / static_cast<double>(a.size()), worst, fromCopy.size(), fromFull.size(),
        same ? "same names" : "DIFFERENT", boxes);
    d->Close();
  }
}

void pass(const std::string& runtime, int count, uint32_t side) {
  std::string tesseract = library::OCRBinary(common::Environment::current().Path);
  if (tesseract.empty()) {
    std::printf("pass: tesseract not found, skipped\n");
    return;
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ondalux-tags-bench-" + common::newID());
  fs::create_directories(dir / "pics");
  common::Context ctx;
  auto store = catalog::Store::Open(ctx, (dir / "data").string());
  catalog::Root root = store->AddRoot(ctx, library::RecognizePath((dir / "pics").string()));
  std::vector<catalog::Photo> photos;
  uint32_t h = side * 3 / 4;
  for (int i = 0; i < count; ++i) {
    std::string path = (dir / "pics" / ("p" + std::to_string(i) + ".jpg")).string();
    std::ofstream(path, std::ios::binary) << jpeg(picture(side, h, i));
    photos.push_back(library::importOne(ctx, *store, root, path, "bench"));
  }
  vision::Pack pack =
      vision::ValidateDirectory(ctx, std::string(ONDALUX_BINARY_DIR) + "/test-packs/clip", vision::PackKey());
  auto encoder = vision::OpenEncoder(ctx, runtime, pack);
  std::string folder = common::parentDir(runtime);
  library::TagProviders providers{runtime, folder + "/yunet.onnx", folder + "/nanodet.onnx", tesseract,
                                  &common::systemProcesses()};
  library::Tagger tagger(ctx, *store, encoder, library::TagOptions{}, providers);
  catalog::Job job;
  double cpu0 = cpuSeconds();
  auto t = Clock::now();
  library::TagAll(ctx, tagger, photos, false, job, [] {});
  double wall = millis(t) / 1000, cpu = cpuSeconds() - cpu0;
  std::printf(
      "pass over %d photos of %ux%u, four sources: %.1f s, %.0f ms per photo, CPU %.1f s (%.0f %% of one core, "
      "%.1f cores), %lld reads, %lld failed\n",
      count, side, h, wall, 1000 * wall / count, cpu, 100 * cpu / wall, cpu / wall,
      static_cast<long long>(tagger.decodes()), static_cast<long long>(job.Failed));
  t = Clock::now();
  catalog::Job again;
  library::TagAll(ctx, tagger, photos, false, again, [] {});
  std::printf("unforced rerun: %.1f ms, %lld reads in total\n", millis(t), static_cast<long long>(tagger.decodes()));
  tagger.Close();
  encoder->Close();
  store->Close();
  fs::remove_all(dir);
}

// The first page as SQL ranks it (`ORDER BY rank, p.id` over the joined rows), with the count of
// the joined matches and of the documents: what the search gave before it ranked by itself.
catalog::TextPage reference(catalog::Store& store, const std::string& phrase) {
  return store.withDB([&](SQLite::Database& db) {
    catalog::TextPage page;
    db.exec("BEGIN");
    page.OCR = db.execAndGet("SELECT count(*) FROM ocr_documents").getInt64();
    const std::string from =
        " FROM photos p LEFT JOIN categories c ON c.id = p.category_id JOIN ocr_documents d ON d.photo_id = p.id"
        " JOIN ocr_index ON ocr_index.rowid = d.id WHERE 1 AND ocr_index MATCH ?";
    auto count = catalog::statement(db, "SELECT count(*)" + from, phrase);
    count.executeStep();
    page.Total = count.getColumn(0).getInt64();
    auto st = catalog::statement(
        db,
        "WITH chosen AS (SELECT d.id AS doc, p.id AS photo, ocr_index.rank AS score" + from +
            " ORDER BY ocr_index.rank, p.id LIMIT 60 OFFSET 0) SELECT p.id, p.name,"
            " snippet(ocr_index, 0, '', '', ' \u2026 ', 24) FROM chosen JOIN ocr_index ON ocr_index.rowid = chosen.doc"
            " JOIN photos p ON p.id = chosen.photo WHERE ocr_index MATCH ? ORDER BY chosen.score, chosen.photo",
        phrase, phrase);
    while (st.executeStep())
      page.Matches.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString()});
    db.exec("COMMIT");
    return page;
  });
}

void search(int docs) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ondalux-search-bench-" + common::newID());
  common::Context ctx;
  auto store = catalog::Store::Open(ctx, dir.string());
  // Receipt-like text: a vocabulary of 20,000 words drawn with a Zipf-like skew (a few words in
  // most documents, most words rare), 60 words and a receipt number per document.
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 20000; ++i) vocabulary.push_back("w" + std::to_string(i));
  vocabulary[0] = "total", vocabulary[1] = "receipt", vocabulary[2] = "cash", vocabulary[40] = "market",
  vocabulary[41] = "bread";
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  auto word = [&] { return vocabulary[static_cast<size_t>(std::pow(20000.0, u(rng))) - 1]; };
  auto t = Clock::now();
  store->transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem,"
                            " metadata, processed) VALUES(?, ?, ?, ?, 1, 1, 'd', 'ready', '', '{}', 1)");
    SQLite::Statement doc(db, "INSERT INTO ocr_documents(photo_id, body) VALUES(?, ?)");
    for (int i = 0; i < docs; ++i) {
      std::string id = common::newID(), name = "img_" + std::to_string(i) + ".jpg";
      catalog::rebind(photo, id, "/p/" + name, "/p/" + name, name).exec();
      std::string body;
      for (int w = 0; w < 60; ++w) body += word() + (w % 8 == 7 ? "\n" : " ");
      body += "receipt no " + std::to_string(100000 + i);
      catalog::rebind(doc, id, body).exec();
    }
  });
  std::printf("search: %d documents written in %.1f s\n", docs, millis(t) / 1000);
  const char* queries[] = {"receipt no 123456", "123456", "market bread", "w900 w901", "total", "receipt no", "zebra"};
  std::printf("  %-22s %9s %11s %10s %s\n", "query", "matches", "SearchText", "SQL rank", "same page");
  bool allSame = true;
  for (const char* q : queries) {
    store->SearchText(ctx, q, "ocr", catalog::Filter{});  // warm
    constexpr int kRuns = 20;
    t = Clock::now();
    catalog::TextPage page;
    for (int i = 0; i < kRuns; ++i) page = store->SearchText(ctx, q, "ocr", catalog::Filter{});
    double ours = millis(t) / kRuns;
    reference(*store, catalog::phraseQuery(q));
    t = Clock::now();
    catalog::TextPage want;
    for (int i = 0; i < kRuns; ++i) want = reference(*store, catalog::phraseQuery(q));
    double theirs = millis(t) / kRuns;
    bool same = page.Total == want.Total && page.OCR == want.OCR && page.Matches.size() == want.Matches.size();
    for (size_t i = 0; same && i < page.Matches.size(); ++i)
      same = page.Matches[i].ID == want.Matches[i].ID && page.Matches[i].Name == want.Matches[i].Name &&
             page.Matches[i].Snippet == want.Matches[i].Snippet;
    allSame = allSame && same;
    std::printf("  %-22s %9lld %8.2f ms %7.2f ms %s\n", q, static_cast<long long>(page.Total), ours, theirs,
                same ? "yes" : "NO");
  }
  if (!allSame) std::printf("search: pages DIFFER from the SQL ranking\n");
  store->Close();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 1000, docs = 100000;
  uint32_t side = 1600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--photos")) photos = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--docs")) docs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--side")) side = static_cast<uint32_t>(std::atoi(argv[i + 1]));
  }
  std::string runtime = ONDALUX_ORT_LIBRARY;
  if (docs > 0) search(docs);
  detectors(runtime);
  if (photos > 0) pass(runtime, photos, side);
}
