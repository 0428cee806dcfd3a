#pragma once
// The embedding encoder of the active model: texts and images to vectors of one space.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "media/image.h"
#include "vision/pack.h"
#include "vision/tokenizers.h"

namespace ondalux::vision {

/// Longest text, in bytes, that Text accepts.
inline constexpr size_t kMaxTextBytes = 2048;

/// Turns texts and images into embedding vectors of one model. Any thread may call it; runs are
/// serialised inside. Vectors come back exactly as the network produced them (not unit length).
class Encoder {
public:
  virtual ~Encoder() = default;

  /// Releases both networks, waiting for a run in progress; later Text and Image calls fail with
  /// "model was unloaded". Calling it again does nothing. Never throws.
  virtual void Close() = 0;

  /// The model row of the pack.
  virtual vision::Descriptor Descriptor() const = 0;

  /// Returns the Dimension floats of IMAGE. Throws common::Cancelled when CTX is cancelled before
  /// or during the run, common::Error "model was unloaded" after Close, "invalid embedding norm",
  /// "invalid image size" for an empty image, or the runtime's message.
  virtual std::vector<float> Image(const common::Context& ctx, const media::Image& image) = 0;

  /// The pack's embedding space id.
  virtual std::string Space() const = 0;

  /// Returns the Dimension floats of TEXT. Throws common::Cancelled when CTX is cancelled,
  /// common::Error "invalid or cancelled text input" for a text over 2048 bytes, and otherwise
  /// as Image does.
  virtual std::vector<float> Text(const common::Context& ctx, std::string_view text) = 0;
};

/// Opens the two networks of the validated PACK (its Directory set) on the ONNX Runtime library
/// at RUNTIME, and warms them up with one text and one small image. Throws common::Cancelled,
/// common::Error "ONNX Runtime path must be absolute", "ONNX Runtime %s is not installed
/// alongside the application", initializeRuntime's errors, the tokenizer's read and parse
/// errors, and the runtime's messages; nothing stays open on failure.
std::shared_ptr<Encoder> OpenEncoder(const common::Context& ctx, const std::string& runtime, const Pack& pack);

/// Returns the tokenizer of PACK's model built from the files in its Directory ("vocab.json" and
/// "merges.txt" for "clip", "tokenizer.model" otherwise). Throws the read or parse error.
Tokenizer packTokenizer(const Pack& pack);

/// The intra-operation thread count of encoder sessions: processors available to the process,
/// at most 4.
int encoderThreads();

}  // namespace ondalux::vision
