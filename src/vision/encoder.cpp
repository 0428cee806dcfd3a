#include "vision/encoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "common/build_settings.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "vision/ort.h"
#include "vision/pixels.h"
#include "vision/tokenizers.h"
#include "vision/vector.h"

namespace ondalux::vision {
namespace {

using common::Error;

// Tokenizer files are a few MiB at most; the bound only keeps a damaged pack from exhausting memory.
constexpr size_t kTokenizerFileLimit = 64u << 20;

enum class Network { Text, Image };

// The test Unit applies, with its vectorised sum, without making the unit vector nobody asked for.
void checkNorm(std::span<const float> v) {
  const double sum = Dot(v, v);
  if (!(sum > 0) || std::isinf(sum)) throw Error("invalid embedding norm");
}

// Image input tensors with their memory, kept for the next call: a fresh 3 x P x P buffer costs a
// zero-fill and page faults on every call, and a fresh tensor the runtime's allocations. Callers
// preprocess outside the encoder's lock, so each one in flight holds an input of its own.
class ImageInputs {
public:
  struct Input {
    std::vector<float> pixels;
    ort::Value tensor;
  };

  explicit ImageInputs(int64_t side) : side_(side) {}

  std::unique_ptr<Input> take() {
    if (side_ <= 0) throw Error("invalid image size");
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<Input> in = std::move(free_.back());
        free_.pop_back();
        return in;
      }
    }
    auto in = std::make_unique<Input>();
    in->pixels.resize(static_cast<size_t>(3 * side_ * side_));
    const std::array<int64_t, 4> shape{1, 3, side_, side_};
    in->tensor = ort::Value::tensor(std::span<float>(in->pixels), shape);
    return in;
  }

  void give(std::unique_ptr<Input> in) noexcept {
    std::lock_guard lock(mu_);
    // More callers at once than this are rare; their extra buffers are let go.
    if (free_.size() < kKept) free_.push_back(std::move(in));
  }

private:
  static constexpr size_t kKept = 4;
  const int64_t side_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Input>> free_;
};

class localEncoder final : public Encoder {
public:
  localEncoder(Pack pack, Tokenizer encode)
      : pack_(std::move(pack)),
        encode_(std::move(encode)),
        inputs_(pack_.Descriptor.Pixels),
        ids_(static_cast<size_t>(pack_.Descriptor.Tokens)),
        embedding_(static_cast<size_t>(pack_.Descriptor.Dimension)) {}

  void open(const ort::SessionOptions& options) {
    const std::string& dir = pack_.Directory;
    // Both networks write into one output and the text network reads one id tensor; runs are
    // serialised, so each run's tensors are made once here.
    const std::array<int64_t, 2> idShape{1, pack_.Descriptor.Tokens};
    idTensor_ = ort::Value::tensor(std::span<int64_t>(ids_), idShape);
    const std::array<int64_t, 2> shape{1, pack_.Descriptor.Dimension};
    output_ = ort::Value::tensor(std::span<float>(embedding_), shape);
    runOptions_ = std::make_unique<ort::RunOptions>();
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
    if (ids.size() != ids_.size()) throw Error("tokenizer returned the wrong number of ids");
    std::lock_guard lock(mu_);
    std::copy(ids.begin(), ids.end(), ids_.begin());
    return run(ctx, idTensor_, Network::Text);
  }

  std::vector<float> Image(const common::Context& ctx, const media::Image& image) override {
    ctx.check();
    std::unique_ptr<ImageInputs::Input> in = inputs_.take();
    struct Return {
      ImageInputs& pool;
      std::unique_ptr<ImageInputs::Input>& in;
      ~Return() { pool.give(std::move(in)); }
    } giveBack{inputs_, in};
    Pixels(image, pack_.Descriptor, in->pixels);
    std::lock_guard lock(mu_);
    return run(ctx, in->tensor, Network::Image);
  }

private:
  // Runs one network with mu_ held.
  std::vector<float> run(const common::Context& ctx, const ort::Value& input, Network network) {
    ctx.check();
    ort::Session* session = network == Network::Text ? text_.get() : image_.get();
    if (!session) throw Error("model was unloaded");
    ort::runCancellable(ctx, *session, *runOptions_, std::span<const ort::Value>(&input, 1),
                        std::span<ort::Value>(&output_, 1));
    checkNorm(embedding_);
    return embedding_;
  }

  const Pack pack_;
  const Tokenizer encode_;
  ImageInputs inputs_;
  std::mutex mu_;
  // Guarded by mu_: the text input, the output both networks write and the run options.
  std::vector<int64_t> ids_;
  std::vector<float> embedding_;
  ort::Value idTensor_;
  ort::Value output_;
  std::unique_ptr<ort::RunOptions> runOptions_;
  std::unique_ptr<ort::Session> text_;
  std::unique_ptr<ort::Session> image_;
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

int encoderThreads() { return std::clamp(common::usableProcessors(), 1, 4); }

std::shared_ptr<Encoder> OpenEncoder(const common::Context& ctx, const std::string& runtime, const Pack& pack) {
  ctx.check();
  if (runtime.empty() || runtime.front() != '/') throw Error("ONNX Runtime path must be absolute");
  struct stat st {};
  if (::stat(runtime.c_str(), &st) != 0) {
    throw Error(
        common::format("ONNX Runtime %s is not installed alongside the application", {common::build::kOrtVersion}));
  }
  initializeRuntime(runtime);

  auto encoder = std::make_shared<localEncoder>(pack, packTokenizer(pack));
  {
    // The options only shape the sessions; they go away once both are made.
    ort::SessionOptions options;
    options.setIntraOpThreads(encoderThreads());
    options.stopSpinning();
    encoder->open(options);
  }
  try {
    encoder->Text(ctx, "a photograph");
    media::Image grey(8, 8);
    for (size_t i = 0; i < grey.Pixels.size(); i += 4) {
      grey.Pixels[i] = grey.Pixels[i + 1] = grey.Pixels[i + 2] = 128;
      grey.Pixels[i + 3] = 255;
    }
    encoder->Image(ctx, grey);
  } catch (...) {
    encoder->Close();
    throw;
  }
  return encoder;
}

}  // namespace ondalux::vision
