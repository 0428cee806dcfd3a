// Benchmarks of the photo path. Without arguments: Google Benchmark runs of the in-process
// steps. With a command, one measured job for bench/media_bench.sh to time side by side with
// the reference tools (process start included on both sides):
//   media_bench make-inputs DIR     writes the inputs (a 24 MP and a 48 MP JPEG, raw RGBA, 128 MiB)
//   media_bench thumb FILE          import rendition: reduced decode + 288 preview
//   media_bench preview FILE        full Decode + 1600 preview (DecodeWithPreview)
//   media_bench preview-after FILE  the same as Decode, then Preview
//   media_bench preview-loop FILE N median seconds of DecodeWithPreview in one process
//   media_bench sha FILE            Read + SHA
//   media_bench resize RAW W H      Lanczos-3 of a raw RGBA W x H file to 224 x 224
//   media_bench peak FILE           Read + full Decode, then prints peak memory in KiB

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "common/context.h"
#include "media/media.h"
#include "media/resample.h"

using namespace ondalux;
using namespace ondalux::media;

namespace {

std::string slurp(const std::string& path) {
  return Read(common::Context(), std::filesystem::canonical(path).string()).Bytes;
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A photo-like picture: a real photograph scaled up, so the JPEG has natural detail.
Image photoLike(uint32_t w, uint32_t h, const std::string& source) {
  Decoded d = Decode(slurp(source), source);
  return Resize(d.Image, w, h, Kernel::CatmullRom);
}

// A JPEG at the rendition quality, through Preview at full size.
std::string jpegOf(const Image& img) { return Preview(img, std::max(img.Width, img.Height)); }

int makeInputs(const std::string& dir, const std::string& source) {
  std::filesystem::create_directories(dir);
  const Image p24 = photoLike(6000, 4000, source);
  spit(dir + "/photo24.jpg", jpegOf(p24));
  std::string raw(reinterpret_cast<const char*>(p24.Pixels.data()), p24.Pixels.size());
  spit(dir + "/photo24.rgba", raw);
  spit(dir + "/photo48.jpg", jpegOf(photoLike(8000, 6000, source)));
  std::string big(static_cast<size_t>(kMaxFileBytes), '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 24);
  spit(dir + "/data128.bin", big);
  return 0;
}

int thumb(const std::string& path) {
  const std::string bytes = slurp(path);
  Decoded d = DecodeForPreview(bytes, path, kThumbnailSide);
  spit("/dev/null", Preview(d.Image, kThumbnailSide));
  return 0;
}

// The full-resolution pixels and their preview, as a caller that needs both gets them.
int preview(const std::string& path) {
  DecodedPreview d = DecodeWithPreview(slurp(path), path, kPreviewSide);
  spit("/dev/null", d.Preview);
  return 0;
}

// The same in one process, RUNS times after one warm-up round: prints the median seconds per
// round (as tjbench reports libjpeg-turbo's own steady decode rate in one process).
int previewLoop(const std::string& path, int runs) {
  const std::string bytes = slurp(path);
  std::vector<double> times;
  for (int i = 0; i <= runs; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    DecodedPreview d = DecodeWithPreview(bytes, path, kPreviewSide);
    benchmark::DoNotOptimize(d);
    d = DecodedPreview{};  // freed inside the round, as a caller would
    const auto t1 = std::chrono::steady_clock::now();
    if (i > 0) times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.4f\n", times[times.size() / 2]);
  return 0;
}

// The same two results from the two calls one after the other.
int previewAfter(const std::string& path) {
  Decoded d = Decode(slurp(path), path);
  spit("/dev/null", Preview(d.Image, kPreviewSide));
  return 0;
}

int sha(const std::string& path) {
  std::cout << SHA(slurp(path)) << "\n";
  return 0;
}

int resize(const std::string& path, uint32_t w, uint32_t h) {
  Image img;
  img.Width = w;
  img.Height = h;
  const std::string raw = slurp(path);
  img.Pixels.assign(raw.begin(), raw.end());
  Image out = Resize(img, 224, 224, Kernel::Lanczos3);
  return out.Width == 224 ? 0 : 1;
}

int peak(const std::string& path) {
  const std::string bytes = slurp(path);
  Decoded d = Decode(bytes, path);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::cout << ru.ru_maxrss << " " << d.Image.Pixels.size() << " " << bytes.size() << "\n";
  return 0;
}

// In-process steps on generated images.
const Image& benchImage() {
  static const Image img = [] {
    Image i(6000, 4000);
    for (uint32_t y = 0; y < i.Height; y++) {
      for (uint32_t x = 0; x < i.Width; x++) {
        uint8_t* p = i.at(x, y);
        p[0] = static_cast<uint8_t>(x * 7 + y);
        p[1] = static_cast<uint8_t>(y * 3);
        p[2] = static_cast<uint8_t>((x ^ y) & 255);
        p[3] = 255;
      }
    }
    return i;
  }();
  return img;
}

void BM_Lanczos224(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Resize(benchImage(), 224, 224, Kernel::Lanczos3));
}
BENCHMARK(BM_Lanczos224)->Unit(benchmark::kMillisecond);

void BM_Preview1600(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Preview(benchImage(), kPreviewSide));
}
BENCHMARK(BM_Preview1600)->Unit(benchmark::kMillisecond);

void BM_DecodeJPEG24(benchmark::State& state) {
  static const std::string file = jpegOf(benchImage());
  for (auto _ : state) benchmark::DoNotOptimize(Decode(file, "a.jpg"));
}
BENCHMARK(BM_DecodeJPEG24)->Unit(benchmark::kMillisecond);

void BM_Thumbnail24(benchmark::State& state) {
  static const std::string file = jpegOf(benchImage());
  for (auto _ : state) benchmark::DoNotOptimize(Preview(DecodeForPreview(file, "a.jpg", 288).Image, 288));
}
BENCHMARK(BM_Thumbnail24)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "make-inputs" && argc == 4) return makeInputs(argv[2], argv[3]);
    if (cmd == "thumb" && argc == 3) return thumb(argv[2]);
    if (cmd == "preview" && argc == 3) return preview(argv[2]);
    if (cmd == "preview-after" && argc == 3) return previewAfter(argv[2]);
    if (cmd == "preview-loop" && argc == 4) return previewLoop(argv[2], std::max(1, std::atoi(argv[3])));
    if (cmd == "sha" && argc == 3) return sha(argv[2]);
    if (cmd == "resize" && argc == 5) {
      return resize(argv[2], static_cast<uint32_t>(std::stoul(argv[3])), static_cast<uint32_t>(std::stoul(argv[4])));
    }
    if (cmd == "peak" && argc == 3) return peak(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
