#include "vision/encoder.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/build_settings.h"
#include "common/error.h"
#include "common/files.h"
#include "vision/ort.h"
#include "vision/pixels.h"
#include "vision/tokenizers.h"

namespace ondalux::vision {
namespace {

using common::Error;

// Tokenizer files are a few MiB at most; the bound only keeps a damaged pack from exhausting memory.
constexpr size_t kTokenizerFileLimit = 64u << 20;

enum class Network { Text, Image };

// The test Unit applies, without making the unit vector nobody asked for.
void checkNorm(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (!(sum > 0) || std::isinf(sum)) throw Error("invalid embedding norm");
}

class localEncoder final : public Encoder {
public:
  localEncoder(Pack pack, Tokenizer encode) : pack_(std::move(pack)), encode_(std::move(encode)) {}

  void open(const ort::SessionOptions& options) {
    const std::string& dir = pack_.Directory;
    text_ = std::make_unique<ort::Session>(dir + "/text.onnx", options, std::vector<std::string>{"input_ids"},
                                           std::vector<std::string>{"embedding"});
    image_ = std::make_unique<ort::Session>(dir + "/image.onnx", options, std::vector<std::string>{"pixels"},
                                            std::vector<std::string>{"embedding"});
  }

  void Close() override {
    std::lock_guard lock(mu_);
    image_.reset();
    text_.reset();
  }

  vision::Descriptor Descriptor() const override { return pack_.Descriptor; }

  std::string Space() const override { return pack_.Space; }

  std::vector<float> Text(const common::Context& ctx, std::string_view text) override {
    ctx.check();
    if (text.size() > kMaxTextBytes) throw Error("invalid or cancelled text input");
    std::vector<int64_t> ids = encode_(text);
    const auto tokens = static_cast<size_t>(pack_.Descriptor.Tokens);
    if (ids.size() != tokens) throw Error("tokenizer returned the wrong number of ids");
    const std::array<int64_t, 2> shape{1, static_cast<int64_t>(tokens)};
    return run(ctx, ort::Value::tensor(std::span<int64_t>(ids), shape), Network::Text);
  }

  std::vector<float> Image(const common::Context& ctx, const media::Image& image) override {
    ctx.check();
    std::vector<float> pixels = Pixels(image, pack_.Descriptor);
    const int64_t side = pack_.Descriptor.Pixels;
    const std::array<int64_t, 4> shape{1, 3, side, side};
    return run(ctx, ort::Value::tensor(std::span<float>(pixels), shape), Network::Image);
  }

private:
  std::vector<float> run(const common::Context& ctx, ort::Value input, Network network) {
    std::lock_guard lock(mu_);
    ctx.check();
    ort::Session* session = network == Network::Text ? text_.get() : image_.get();
    if (!session) throw Error("model was unloaded");

    std::vector<float> embedding(static_cast<size_t>(pack_.Descriptor.Dimension));
    const std::array<int64_t, 2> shape{1, pack_.Descriptor.Dimension};
    std::array<ort::Value, 1> inputs{std::move(input)};
    std::array<ort::Value, 1> outputs{ort::Value::tensor(std::span<float>(embedding), shape)};
    ort::runCancellable(ctx, *session, inputs, outputs);
    checkNorm(embedding);
    return embedding;
  }

  const Pack pack_;
  const Tokenizer encode_;
  std::unique_ptr<ort::Session> text_;
  std::unique_ptr<ort::Session> image_;
  std::mutex mu_;
};

}  // namespace

Tokenizer packTokenizer(const Pack& pack) {
  const std::string& dir = pack.Directory;
  if (pack.Descriptor.ID == "clip") {
    std::string vocab = common::readFileLimited(dir + "/vocab.json", kTokenizerFileLimit);
    std::string merges = common::readFileLimited(dir + "/merges.txt", kTokenizerFileLimit);
    return newCLIP(vocab, merges);
  }
  return newSigLIP(common::readFileLimited(dir + "/tokenizer.model", kTokenizerFileLimit));
}

int encoderThreads() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus, 1, 4);
}

std::shared_ptr<Encoder> OpenEncoder(const common::Context& ctx, const std::string& runtime, const Pack& pack) {
  ctx.check();
  if (runtime.empty() || runtime.front() != '/') throw Error("ONNX Runtime path must be absolute");
  struct stat st {};
  if (::stat(runtime.c_str(), &st) != 0) {
    throw Error(common::format("ONNX Runtime %s is not installed alongside the application",
                               {common::build::kOrtVersion}));
  }
  initializeRuntime(runtime);

  auto encoder = std::make_shared<localEncoder>(pack, packTokenizer(pack));
  {
    // The options only shape the sessions; they go away once both are made.
    ort::SessionOptions options;
    options.setIntraOpThreads(encoderThreads());
    encoder->open(options);
  }
  try {
    encoder->Text(ctx, "a photograph");
    media::Image grey(8, 8);
    for (size_t i = 0; i < grey.pixels.size(); i += 4) {
      grey.pixels[i] = grey.pixels[i + 1] = grey.pixels[i + 2] = 128;
      grey.pixels[i + 3] = 255;
    }
    encoder->Image(ctx, grey);
  } catch (...) {
    encoder->Close();
    throw;
  }
  return encoder;
}

}  // namespace ondalux::vision
