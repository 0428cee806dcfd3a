#pragma once
// Timing, memory and set-up helpers that several benchmark programs share.

#include <turbojpeg.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "catalog/store.h"
#include "common/base64.h"
#include "common/util.h"
#include "vision/signing.h"

namespace ondalux::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

inline double millis(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

/// A value of /proc/self/status in MiB ("VmRSS", "VmHWM").
inline double statusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  return 0;
}

/// Resets the peak resident size to the current one.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// A photo-like W x H JPEG: smooth colour fields with fine grain, so it compresses about as a
/// camera's picture does; SEED varies the content.
inline std::string grainyJpeg(int w, int h, int seed) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      int grain = static_cast<int>(rng() % 24);
      p[0] = static_cast<unsigned char>((x * 255 / w + seed * 40 + grain) & 255);
      p[1] = static_cast<unsigned char>((y * 255 / h + grain) & 255);
      p[2] = static_cast<unsigned char>(((x + y) / 50 + seed * 13 + grain) & 255);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

/// The key that signed the pack in PACKDIR: the development key beside the generated packs when
/// there is one, else the built-in key.
inline std::vector<uint8_t> packKey(const std::string& packDir) {
  std::ifstream in(std::filesystem::path(packDir).parent_path() / "dev-pack-key.pub");
  std::string text;
  std::getline(in, text);
  auto bytes = common::decodeBase64(text);
  if (bytes && bytes->size() == 32) return std::vector<uint8_t>(bytes->begin(), bytes->end());
  return vision::PackKey();
}

/// The pack a benchmark encodes with: ONDALUX_BENCH_PACK when set, else the generated CLIP pack
/// below BINARYDIR.
inline std::string benchPackDir(const std::string& binaryDir) {
  const char* env = std::getenv("ONDALUX_BENCH_PACK");
  return env && *env ? env : binaryDir + "/test-packs/clip";
}

/// A fresh folder /tmp/ondalux-NAME-bench-XXXXXX, or empty text when it cannot be made.
inline std::string makeWorkDir(const std::string& name) {
  std::string tmpl = "/tmp/ondalux-" + name + "-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

/// Replaces the categories of STORE with COUNT rules of varied descriptions and cutoffs.
inline void saveRules(catalog::Store& store, int count) {
  common::Context ctx;
  for (const auto& c : store.Categories(ctx)) store.DeleteCategory(ctx, c.ID);
  const char* colours[] = {"red", "green", "blue", "yellow", "white", "black", "bright", "dark"};
  const char* things[] = {"dog", "cat", "sky", "sea", "tree", "flower", "car", "house", "person", "beach", "night"};
  for (int i = 0; i < count; ++i) {
    catalog::Category c;
    c.Name = "rule " + std::to_string(i);
    c.Query = std::string("a photo of a ") + colours[i % 8] + " " + things[i % 11];
    c.CLIP = c.SigLIP = 1.0 + 0.005 * i;
    store.SaveCategory(ctx, c);
  }
}

}  // namespace ondalux::bench
