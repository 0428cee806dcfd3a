// Benchmarks of the image preprocessing and of the encoder's own cost around the network run.
//
//   Pixels_6000x4000       Pixels() of a 24-megapixel photo to the 224 x 224 CLIP tensor
//   Pixels_224x224         Pixels() of a picture that already has the network's size, into a
//                          kept buffer
//   Vips_6000x4000/N       `vips resize` (lanczos3, to 224 x 224) then `vips linear` to floats,
//                          as child processes on the same picture, with N vips threads
//   Vips_8x8/1             the same two commands on an 8 x 8 picture: the commands' start-up cost
//   Encoder{Text,Image}    Text() / Image() of a picture of the network's size, everything included
//   RunOnly{Text,Image}    the bare network run on prepared tensors, for the overhead ratio
//   TokenizeText           the tokenizer alone, the largest part of Text's own cost
//   AroundRun{Text,Image}  every step of Text / Image except the network run (tokenizer or
//                          Pixels into a kept buffer, the locks, cancellation callback, norm
//                          check, the copy of the result), timed around real runs that are not
//                          counted; EncoderX - RunOnlyX estimates the same, less precisely
//
// The encoder benchmarks use the pack folder named by ONDALUX_BENCH_PACK, or else the generated
// CLIP-shaped test pack of the build (test-packs/clip).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/error.h"
#include "vision/encoder.h"
#include "vision/ort.h"
#include "vision/pack.h"
#include "vision/pixels.h"
#include "vision/signing.h"
#include "vision/vector.h"

extern char** environ;

namespace ondalux::vision {
namespace {

namespace fs = std::filesystem;

// A photo-like picture: smooth gradients with fine detail, so no resampler can take shortcuts.
media::Image photo(uint32_t w, uint32_t h) {
  media::Image image(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* p = image.row(y);
    for (uint32_t x = 0; x < w; ++x, p += 4) {
      p[0] = static_cast<uint8_t>((x * 255u) / w);
      p[1] = static_cast<uint8_t>((y * 255u) / h);
      p[2] = static_cast<uint8_t>((x * 7u + y * 13u) & 0xffu);
      p[3] = 255;
    }
  }
  return image;
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "ondalux-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw common::Error("mkdtemp failed");
    return fs::path(tmpl);
  }();
  return dir;
}

// Writes IMAGE as a binary PPM and converts it once to vips' own uncompressed format.
fs::path vipsInput(const media::Image& image, const std::string& name) {
  fs::path ppm = scratch() / (name + ".ppm");
  fs::path v = scratch() / (name + ".v");
  if (fs::exists(v)) return v;
  std::ofstream out(ppm, std::ios::binary);
  out << "P6\n" << image.Width << ' ' << image.Height << "\n255\n";
  for (size_t i = 0; i < image.Pixels.size(); i += 4) out.write(reinterpret_cast<const char*>(&image.Pixels[i]), 3);
  out.close();
  return v;
}

void spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw common::Error("cannot start " + args[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw common::Error(args[0] + " " + args[1] + " failed");
}

void convertOnce(const fs::path& v) {
  if (fs::exists(v)) return;
  fs::path ppm = v;
  ppm.replace_extension(".ppm");
  spawn({"vips", "copy", ppm.string(), v.string()});
}

void vipsPipeline(benchmark::State& state, uint32_t w, uint32_t h) {
  ::setenv("VIPS_CONCURRENCY", std::to_string(state.range(0)).c_str(), 1);
  fs::path in = vipsInput(photo(w, h), "in-" + std::to_string(w));
  convertOnce(in);
  const Normalization n = NormalizationFor(*FindDescriptor("clip"));
  const std::string hscale = std::to_string(224.0 / w), vscale = std::to_string(224.0 / h);
  const std::string scale = std::to_string(n.Scale);
  const std::string offsets =
      std::to_string(n.Offset[0]) + " " + std::to_string(n.Offset[1]) + " " + std::to_string(n.Offset[2]);
  const std::string small = (scratch() / "small.v").string(), floats = (scratch() / "floats.v").string();
  for (auto _ : state) {
    // Options first; "--" keeps the negative offsets from reading as options.
    spawn({"vips", "resize", "--vscale", vscale, "--kernel", "lanczos3", "--", in.string(), small, hscale});
    spawn({"vips", "linear", "--", small, floats, scale + " " + scale + " " + scale, offsets});
  }
}

void Pixels_6000x4000(benchmark::State& state) {
  const media::Image image = photo(6000, 4000);
  const Descriptor& clip = *FindDescriptor("clip");
  for (auto _ : state) benchmark::DoNotOptimize(Pixels(image, clip));
}
BENCHMARK(Pixels_6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Into one kept buffer, as Image does.
void Pixels_224x224(benchmark::State& state) {
  const media::Image image = photo(224, 224);
  const Descriptor& clip = *FindDescriptor("clip");
  std::vector<float> pixels(3 * 224 * 224);
  for (auto _ : state) {
    Pixels(image, clip, pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(Pixels_224x224)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The argument is vips' thread count; the shared resampler uses up to 8 threads on large images.
void Vips_6000x4000(benchmark::State& state) { vipsPipeline(state, 6000, 4000); }
BENCHMARK(Vips_6000x4000)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void Vips_8x8(benchmark::State& state) { vipsPipeline(state, 8, 8); }
BENCHMARK(Vips_8x8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Fixture {
  Pack pack;
  std::shared_ptr<Encoder> encoder;
  std::unique_ptr<ort::Session> text, image;
  std::unique_ptr<ort::SessionOptions> options;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    const char* given = std::getenv("ONDALUX_BENCH_PACK");
    const fs::path dir = given ? fs::path(given) : fs::path(ONDALUX_BINARY_DIR) / "test-packs/clip";
    // The generated packs carry the public key they are signed with beside them.
    std::vector<uint8_t> key = PackKey();
    std::ifstream keyFile(dir.parent_path() / "dev-pack-key.pub");
    std::string keyText;
    if (std::getline(keyFile, keyText)) {
      if (auto bytes = common::decodeBase64(keyText); bytes && bytes->size() == 32)
        key.assign(bytes->begin(), bytes->end());
    }
    f.pack = ValidateDirectory({}, dir.string(), key);
    f.encoder = OpenEncoder({}, ONDALUX_ORT_LIBRARY, f.pack);
    f.options = std::make_unique<ort::SessionOptions>();
    f.options->setIntraOpThreads(encoderThreads());
    f.text =
        std::make_unique<ort::Session>(f.pack.Directory + "/text.onnx", *f.options,
                                       std::vector<std::string>{"input_ids"}, std::vector<std::string>{"embedding"});
    f.image = std::make_unique<ort::Session>(f.pack.Directory + "/image.onnx", *f.options,
                                             std::vector<std::string>{"pixels"}, std::vector<std::string>{"embedding"});
    return f;
  }();
  return f;
}

constexpr const char* kText = "a photo of a dog playing in the snow";

void EncoderText(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.encoder->Text({}, kText));
}
BENCHMARK(EncoderText)->Unit(benchmark::kMicrosecond)->UseRealTime();

void RunOnlyText(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<int64_t> ids = packTokenizer(f.pack)(kText);
  std::vector<float> out(static_cast<size_t>(f.pack.Descriptor.Dimension));
  const std::array<int64_t, 2> inShape{1, static_cast<int64_t>(ids.size())};
  const std::array<int64_t, 2> outShape{1, f.pack.Descriptor.Dimension};
  std::array<ort::Value, 1> in{ort::Value::tensor(std::span<int64_t>(ids), inShape)};
  std::array<ort::Value, 1> outs{ort::Value::tensor(std::span<float>(out), outShape)};
  ort::RunOptions run;
  for (auto _ : state) f.text->run(run, in, outs);
}
BENCHMARK(RunOnlyText)->Unit(benchmark::kMicrosecond)->UseRealTime();

void TokenizeText(benchmark::State& state) {
  Fixture& f = fixture();
  Tokenizer encode = packTokenizer(f.pack);
  for (auto _ : state) benchmark::DoNotOptimize(encode(kText));
}
BENCHMARK(TokenizeText)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What Text and Image keep from call to call: the image inputs (a locked free list of buffers,
// each with its tensor), the text network's id tensor, the output both networks write and the run
// options.
struct Held {
  explicit Held(const Pack& pack)
      : ids(static_cast<size_t>(pack.Descriptor.Tokens)),
        embedding(static_cast<size_t>(pack.Descriptor.Dimension), 1.0f) {
    const int64_t side = pack.Descriptor.Pixels;
    auto in = std::make_unique<std::vector<float>>(static_cast<size_t>(3 * side * side));
    const std::array<int64_t, 4> shape{1, 3, side, side};
    pixelTensor = ort::Value::tensor(std::span<float>(*in), shape);
    free.push_back(std::move(in));
    idTensor = ort::Value::tensor(std::span<int64_t>(ids), std::array<int64_t, 2>{1, pack.Descriptor.Tokens});
    output = ort::Value::tensor(std::span<float>(embedding), std::array<int64_t, 2>{1, pack.Descriptor.Dimension});
  }
  std::stop_source stop;  // the caller's, made once
  common::Context ctx{stop.get_token()};
  std::mutex poolMu, mu;
  std::vector<std::unique_ptr<std::vector<float>>> free;
  std::vector<int64_t> ids;
  std::vector<float> embedding;
  ort::Value pixelTensor, idTensor, output;
  ort::RunOptions options;
};

using Clock = std::chrono::steady_clock;

// Every step run() takes around the network run, with the run itself in the middle but not timed:
// the steps then meet the caches as the run leaves them. Returns the time outside the run.
Clock::duration aroundRun(Held& h, ort::Session& session, const ort::Value& input, Clock::time_point started) {
  std::lock_guard lock(h.mu);
  const common::Context& ctx = h.ctx;
  ctx.check();
  std::atomic<bool> terminated{false};
  Clock::duration outside{};
  {
    std::stop_callback onCancel(ctx.token(), [&h, &terminated]() noexcept {
      terminated.store(true, std::memory_order_relaxed);
      h.options.terminate();
    });
    const Clock::time_point before = Clock::now();
    outside += before - started;
    session.run(h.options, std::span<const ort::Value>(&input, 1), std::span<ort::Value>(&h.output, 1));
    started = Clock::now();
  }
  if (terminated.load(std::memory_order_relaxed)) h.options.unsetTerminate();
  ctx.check();
  double sum = Dot(h.embedding, h.embedding);
  if (!(sum > 0) || std::isinf(sum)) throw common::Error("invalid embedding norm");
  std::vector<float> result = h.embedding;
  benchmark::DoNotOptimize(result.data());
  return outside + (Clock::now() - started);
}

void report(benchmark::State& state, Clock::duration d) {
  state.SetIterationTime(std::chrono::duration<double>(d).count());
}

void AroundRunText(benchmark::State& state) {
  Fixture& f = fixture();
  Tokenizer encode = packTokenizer(f.pack);
  Held h(f.pack);
  for (auto _ : state) {
    const Clock::time_point started = Clock::now();
    std::vector<int64_t> ids = encode(kText);
    std::copy(ids.begin(), ids.end(), h.ids.begin());
    report(state, aroundRun(h, *f.text, h.idTensor, started));
  }
}
// Fixed counts: only the part outside the run counts towards the benchmark's minimum time, so it
// would otherwise run the network for minutes.
BENCHMARK(AroundRunText)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseManualTime();

void AroundRunImage(benchmark::State& state) {
  Fixture& f = fixture();
  const int64_t side = f.pack.Descriptor.Pixels;
  const media::Image image = photo(static_cast<uint32_t>(side), static_cast<uint32_t>(side));
  Held h(f.pack);
  for (auto _ : state) {
    const Clock::time_point started = Clock::now();
    std::unique_ptr<std::vector<float>> in;
    {
      std::lock_guard pool(h.poolMu);
      in = std::move(h.free.back());
      h.free.pop_back();
    }
    Pixels(image, f.pack.Descriptor, *in);
    Clock::duration outside = aroundRun(h, *f.image, h.pixelTensor, started);
    const Clock::time_point returning = Clock::now();
    {
      std::lock_guard pool(h.poolMu);
      h.free.push_back(std::move(in));
    }
    report(state, outside + (Clock::now() - returning));
  }
}
BENCHMARK(AroundRunImage)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseManualTime();

void EncoderImage(benchmark::State& state) {
  Fixture& f = fixture();
  const uint32_t side = static_cast<uint32_t>(f.pack.Descriptor.Pixels);
  const media::Image image = photo(side, side);
  for (auto _ : state) benchmark::DoNotOptimize(f.encoder->Image({}, image));
}
BENCHMARK(EncoderImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void RunOnlyImage(benchmark::State& state) {
  Fixture& f = fixture();
  const int64_t side = f.pack.Descriptor.Pixels;
  std::vector<float> pixels =
      Pixels(photo(static_cast<uint32_t>(side), static_cast<uint32_t>(side)), f.pack.Descriptor);
  std::vector<float> out(static_cast<size_t>(f.pack.Descriptor.Dimension));
  const std::array<int64_t, 4> inShape{1, 3, side, side};
  const std::array<int64_t, 2> outShape{1, f.pack.Descriptor.Dimension};
  std::array<ort::Value, 1> in{ort::Value::tensor(std::span<float>(pixels), inShape)};
  std::array<ort::Value, 1> outs{ort::Value::tensor(std::span<float>(out), outShape)};
  ort::RunOptions run;
  for (auto _ : state) f.image->run(run, in, outs);
}
BENCHMARK(RunOnlyImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ondalux::vision

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(ondalux::vision::scratch(), ec);
  return 0;
}
