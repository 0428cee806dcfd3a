// The explore scenes at their largest sizes:
//  - Cluster of 1,000 sampled photos out of 20,000 (768 dimensions), end to end, and the t-SNE
//    gradient step against a plain single-threaded one written here from the same definition;
//  - PhotoMap hot spots for 30,000 geotagged photos;
//  - Terrain for a 250,000-photo catalog: reading the photos' facts, their metadata and binning.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "catalog/store_db.h"
#include "catalog/store.h"
#include "common/util.h"
#include "library/explore.h"
#include "library/terrain.h"

using namespace ondalux;
using bench::Clock;
using bench::millis;

namespace {

// The plain gradient: every unordered pair once, both rows updated, one thread.
double plainGradient(const std::vector<double>& P, const std::vector<library::Vec3>& y, double E,
                     std::vector<library::Vec3>& g, std::vector<double>& w) {
  // The diagonal and the lower half of w stay 0, because the loops only visit a < b. P is read in
  // the same half, so the caller has to supply a symmetric P.
  const std::size_t m = y.size();
  w.assign(m * m, 0);
  // Z sums the weights over ordered pairs, hence the factor 2. It has to be complete before the
  // first division by it, which is why the forces get a second pass. Two points at distance 1 give
  // w = 1 / (1 + 1) = 0.5 and Z = 1. With fewer than two points Z stays 0, but then nothing
  // divides by it.
  double Z = 0;
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b) {
      double d = 0;
      for (int k = 0; k < 3; ++k) d += (y[a][k] - y[b][k]) * (y[a][k] - y[b][k]);
      w[a * m + b] = 1 / (1 + d);
      Z += 2 * w[a * m + b];
    }
  g.assign(m, library::Vec3{});
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b) {
      double q = w[a * m + b];
      // E scales only the attraction from P, not the repulsion q / Z. A positive f makes the
      // gradient of a point away from its partner, so a descent step draws the two together.
      double f = 4 * (E * P[a * m + b] - q / Z) * q;
      for (int k = 0; k < 3; ++k) {
        double v = (y[a][k] - y[b][k]) * f;
        // The force on b is the exact opposite of that on a, so one visit to the pair serves both
        // rows.
        g[a][k] += v;
        g[b][k] -= v;
      }
    }
  return Z;
}

void clusterBench() {
  const int n = 20000, dimension = 768, groups = 20;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(groups, std::vector<float>(dimension));
  for (auto& c : centres)
    for (auto& x : c) x = normal(rng);
  std::vector<catalog::Embedding> embeddings(n);
  std::vector<float> v(dimension);
  for (int i = 0; i < n; ++i) {
    // Centre coordinates have variance 1 and the noise adds 0.6 * 0.6 = 0.36. Two photos of one
    // group therefore have a cosine near 1 / 1.36 = 0.74, and photos of different groups one near
    // 0. The vectors are not normalised here; their length is about sqrt(768 * 1.36) = 32.
    for (int k = 0; k < dimension; ++k)
      v[std::size_t(k)] = centres[std::size_t(i % groups)][std::size_t(k)] + 0.6f * normal(rng);
    embeddings[std::size_t(i)] = {common::newID(), std::to_string(i) + ".jpg", "c" + std::to_string(i % groups),
                                  catalog::EncodeVector(v), ""};
  }
  std::sort(embeddings.begin(), embeddings.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  library::Scene scene;
  // Building, encoding and sorting the input stay outside the timed part, which is a single run.
  auto t = Clock::now();
  library::Cluster(common::Context(), embeddings, dimension, scene);
  double total = millis(t);
  std::printf("Cluster, 1,000 sampled of %d photos x %d: %.0f ms (target under 3000 ms)\n", n, dimension, total);

  // The gradient step at m = 1000, ours against the plain one, on the same positions.
  const std::size_t m = 1000;
  std::vector<double> P(m * m, 0);
  std::uniform_real_distribution<double> u(0, 1);
  // Symmetric with a zero diagonal, as plainGradient needs. Each entry is below 1 / m² = 1e-6 and
  // the whole matrix sums to about 0.5, not 1; the comparison still holds because both versions
  // get the same P.
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b) P[a * m + b] = P[b * m + a] = u(rng) / (m * m);
  std::vector<library::Vec3> y(m);
  for (auto& p : y)
    for (auto& c : p) c = u(rng) * 10;
  // The result and work buffers outlive the rounds, so plainGradient's assign calls allocate in
  // the first round only.
  std::vector<library::Vec3> ours, plain;
  std::vector<double> scratch, w;
  const int rounds = 20;
  t = Clock::now();
  // The positions do not move between rounds, so each round repeats the same step and the last
  // results can be compared below. The 4 is plainGradient's E and must be the same in both loops.
  for (int r = 0; r < rounds; ++r) library::TsneGradient(P, y, 4, ours, scratch);
  double fast = millis(t) / rounds;
  t = Clock::now();
  for (int r = 0; r < rounds; ++r) plainGradient(P, y, 4, plain, w);
  double slow = millis(t) / rounds;
  double worst = 0;
  // The difference is relative per coordinate; the 1e-30 keeps the division finite where the
  // reference is exactly 0.
  for (std::size_t i = 0; i < m; ++i)
    for (int k = 0; k < 3; ++k)
      worst = std::max(worst, std::abs(ours[i][k] - plain[i][k]) / (std::abs(plain[i][k]) + 1e-30));
  std::printf(
      "t-SNE iteration (m = 1000): %.2f ms, plain reference %.2f ms (%.1fx); largest relative difference %.1e\n", fast,
      slow, slow / fast, worst);
}

void hotspotBench() {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> city(-0.02, 0.02);
  std::vector<library::PhotoPlace> photos(30000);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // 300 towns of 100 photos each, spread over the globe.
    double lat = -60 + double((i / 100) % 120), lon = -179 + double((i / 100) * 7 % 358);
    photos[i].ID = std::to_string(i);
    // The jitter is at most 0.02 degrees, while town longitudes are whole degrees that do not
    // repeat within 300 towns, since 7 and 358 share no factor. Towns thus stay apart. Town 60
    // (photos 6000 to 6099) lies at latitude 0 and longitude -179 + 420 % 358 = -117.
    photos[i].Latitude = lat + city(rng);
    photos[i].Longitude = lon + city(rng);
  }
  library::MapFilter filter;
  filter.Hotspots = true;
  auto t = Clock::now();
  auto map = library::Map(common::Context(), photos, nullptr, filter);
  std::printf("PhotoMap hot spots, %zu photos: %.0f ms, %zu hot spots (target under 300 ms)\n", photos.size(),
              millis(t), map.Hotspots.size());
}

void terrainBench(const std::string& work) {
  const int n = 250000;
  common::Context ctx;
  auto store = catalog::Store::Open(ctx, work);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> iso(0, 6), focal(12, 300), f(0, 9);
  const char* cameras[] = {"Alpha", "Beta", "Gamma", "Delta"};
  // One transaction holds all the inserts; SQLite would otherwise commit each row by itself.
  store->transaction(ctx, [&](SQLite::Database& db) {
    SQLite::Statement photo(db,
                            "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, "
                            "metadata, processed) VALUES(?, ?, ?, ?, 1, 1, '', 'ready', '', ?, 0)");
    for (int i = 0; i < n; ++i) {
      std::string id = common::newID();
      std::string name = std::to_string(i) + ".jpg";
      char meta[400];
      // Days stop at 28, so each date exists in its month. Photo 13 gets camera Beta and
      // 2023-02-14T13:15:00. Apertures run from 1.4 to 30.8 and ISO from 100 to 6400. The buffer
      // must hold the whole text, as snprintf would cut it short and leave broken JSON.
      std::snprintf(meta, sizeof meta,
                    R"({"aperture":%.1f,"camera":"%s","captured":"2023-%02d-%02dT%02d:15:00","exposure":0.004,)"
                    R"("focalLength":%d,"height":4000,"iso":%d,"latitude":48.1,"longitude":11.5,"make":"Maker",)"
                    R"("width":6000})",
                    1.4 * std::pow(1.41, f(rng)), cameras[i % 4], 1 + i % 12, 1 + i % 28, i % 24, focal(rng),
                    100 << iso(rng));
      catalog::rebind(photo, id, "/bench/" + name, "/bench/" + name, name, std::string(meta)).exec();
    }
  });
  // The operation's path: the metadata column streamed into the terrain's readers. Its answer is
  // checked against the record-per-photo path (every fact read, Places, MakeTerrain), timed too.
  auto streamed = [&](const std::string& x, const std::string& z) {
    // A builder serves one terrain. Its 60 has to match the one passed to MakeTerrain, or the
    // comparisons below would not be like for like.
    library::TerrainBuilder builder(x, z, 60);
    store->PhotoMetadata(ctx, [&](std::string_view metadata) { builder.add(metadata); });
    return builder.finish();
  };
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    auto terrain = streamed("focal", "aperture");
    double whole = millis(t);
    t = Clock::now();
    std::size_t bytes = 0;
    // Reads the same column without parsing it, so whole minus read approximates the cost of
    // parsing and binning.
    store->PhotoMetadata(ctx, [&](std::string_view metadata) { bytes += metadata.size(); });
    double read = millis(t);
    // This clock runs on through the next three steps, so the later readings are cumulative and
    // the printout subtracts them: 300, 700 and 750 ms would mean read 300, metadata 400 and grid
    // 50.
    t = Clock::now();
    auto facts = store->PhotoFacts(ctx);
    double factsRead = millis(t);
    auto places = library::Places(facts);
    double parsed = millis(t);
    auto reference = library::MakeTerrain(places, "focal", "aperture", 60);
    double before = millis(t);
    // Serialising comes after the last reading and is not timed. The ordered type keeps key order,
    // so a different field order would count as a difference too.
    const bool same = nlohmann::ordered_json(terrain).dump() == nlohmann::ordered_json(reference).dump();
    std::printf(
        "Terrain, %d photos: %.0f ms (the metadata column alone %.0f, %zu bytes), peak %lld, %s the reference "
        "(target under 200 ms); every fact, Places and MakeTerrain: %.0f ms (read %.0f, metadata %.0f, grid %.0f)\n",
        n, whole, read, bytes, static_cast<long long>(terrain.Peak), same ? "equal to" : "DIFFERENT FROM", before,
        factsRead, parsed - factsRead, before - parsed);
  }
  // A camera axis takes the second path through the readers' pieces.
  auto byCamera = streamed("camera", "hour");
  auto places = library::Places(store->PhotoFacts(ctx));
  std::printf("Terrain over camera and hour: %s the reference\n",
              nlohmann::ordered_json(byCamera).dump() ==
                      nlohmann::ordered_json(library::MakeTerrain(places, "camera", "hour", 60)).dump()
                  ? "equal to"
                  : "DIFFERENT FROM");
  // The catalog's JSON functions picking the three values instead (not used: on repeated keys,
  // escaped keys and malformed texts they answer otherwise than the terrain's reader).
  auto t = Clock::now();
  std::size_t found = store->withDB([](SQLite::Database& db) {
    SQLite::Statement st(db,
                         "SELECT json_extract(metadata, '$.focalLength') AS x, json_extract(metadata, '$.aperture') "
                         "AS z, json_extract(metadata, '$.camera') AS camera FROM photos");
    // Counts the rows that have a focal length; json_extract yields NULL for a missing key.
    std::size_t rows = 0;
    while (st.executeStep()) rows += st.getColumn("x").isNull() ? 0 : 1;
    return rows;
  });
  std::printf("json_extract of the two axes and the camera, %zu rows: %.0f ms\n", found, millis(t));
  // Closed here because main deletes the store's folder as soon as this function returns.
  store->Close();
}

}  // namespace

// The comparisons and targets are only printed; a difference does not change the exit status.
int main(int argc, char** argv) {
  // "terrain" runs the terrain alone (for a profiler).
  const bool terrainOnly = argc > 1 && std::string(argv[1]) == "terrain";
  std::printf("machine: %u processors, %d usable\n", std::thread::hardware_concurrency(), common::usableProcessors());
  if (!terrainOnly) {
    clusterBench();
    hotspotBench();
  }
  // The fresh ID in the name keeps runs from sharing a folder, so the store starts out empty.
  auto work = std::filesystem::temp_directory_path() / ("ondalux-explore-bench-" + common::newID());
  std::filesystem::create_directories(work);
  terrainBench(work.string());
  std::filesystem::remove_all(work);
}
