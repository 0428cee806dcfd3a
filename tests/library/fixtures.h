#pragma once
// Small real photo files, catalog rows and job helpers for the library tests.

#include <turbojpeg.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/store.h"
#include "library/runner.h"
#include "vision/encoder.h"
#include "vision/pack.h"
#include "vision/signing.h"

namespace ondalux::testing {

/// JPEG bytes of a W x H picture whose colours depend on SHADE (so files differ by content).
inline std::string jpegBytes(int w, int h, int shade) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* px = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = static_cast<unsigned char>(x * 7 + shade);
      px[1] = static_cast<unsigned char>(y * 5 + shade * 3);
      px[2] = static_cast<unsigned char>(shade);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0) != 0) {
    tjDestroy(tj);
    throw std::runtime_error("jpeg encode failed");
  }
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

/// JPEG bytes of the W x H RGB pixels at QUALITY, without chroma subsampling so colours stay.
inline std::string rgbJpeg(const std::vector<unsigned char>& rgb, int w, int h, int quality = 95) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("write failed: " + path);
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeJpeg(const std::string& path, int shade = 1, int w = 16, int h = 12) {
  writeBytes(path, jpegBytes(w, h, shade));
}

/// F(db) on a connection of its own to STORE's file, for setting up or reading rows that no
/// operation reaches; the catalog's own connection stays private to it.
template <class F>
auto withCatalogFile(const catalog::Store& store, F&& f) {
  SQLite::Database db(store.path(), SQLite::OPEN_READWRITE);
  db.exec("PRAGMA busy_timeout = 5000");
  db.exec("PRAGMA foreign_keys = 1");
  return f(db);
}

/// Waits until the runner is idle and returns the final record of job ID.
inline catalog::Job finished(library::Runner& runner, catalog::Store& store, const std::string& id) {
  while (runner.RunningID() == id) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return store.GetJob(common::Context(), id);
}

#ifdef ONDALUX_ORT_LIBRARY
/// The encoder of the CLIP-shaped test pack generated in the build, on the build's ONNX Runtime.
inline std::shared_ptr<vision::Encoder> openTestEncoder(const common::Context& ctx) {
  vision::Pack pack =
      vision::ValidateDirectory(ctx, std::string(ONDALUX_BINARY_DIR) + "/test-packs/clip", vision::PackKey());
  return vision::OpenEncoder(ctx, ONDALUX_ORT_LIBRARY, pack);
}
#endif

/// Writes ready photos with a stored vector in SPACE straight into the catalog's tables, under the
/// root "root" (made when missing): for tests that need far more photos than an import makes.
/// Rows are written in the order added, on DB (inside whatever transaction the caller holds).
class ReadyPhotoWriter {
public:
  ReadyPhotoWriter(SQLite::Database& db, std::string space)
      : space_(std::move(space)),
        photo_(db,
               "INSERT INTO photos(id, path, path_key, name, size, modified, digest, status, problem, metadata, "
               "processed) VALUES(?1, '/r/' || ?1, '/r/' || ?1, ?1, 1, 1, '', 'ready', '', '{}', 0)"),
        link_(db, "INSERT INTO root_photos(root_id, photo_id, relative, seen, present) VALUES('root', ?1, ?1, '', 1)"),
        embedding_(db, "INSERT INTO embeddings(photo_id, space, data) VALUES(?, ?, ?)") {
    db.exec("INSERT OR IGNORE INTO roots(id, path, path_key, individual) VALUES('root', '/r', '/r', 0)");
  }

  /// One photo named ID whose vector is the encoded BLOB.
  void add(const std::string& id, const std::string& blob) {
    for (SQLite::Statement* s : {&photo_, &link_}) {
      s->bind(1, id);
      s->exec();
      s->reset();
    }
    embedding_.bind(1, id);
    embedding_.bind(2, space_);
    embedding_.bind(3, blob.data(), static_cast<int>(blob.size()));
    embedding_.exec();
    embedding_.reset();
  }

private:
  std::string space_;
  SQLite::Statement photo_, link_, embedding_;
};

}  // namespace ondalux::testing
