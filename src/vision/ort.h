#pragma once
// ONNX Runtime, loaded at run time with dlopen and driven through its C function table.
// Every runtime object is owned by one of the small RAII classes below; runtime failures
// arrive as common::Error carrying the runtime's own message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"

// The runtime's objects are opaque; they are only ever passed by pointer.
struct OrtRunOptions;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;

namespace ondalux::vision {

/// Starts ONNX Runtime once per process from the shared library at PATH (later calls keep the
/// library already loaded, whatever path they pass), then checks on every call that the runtime
/// reports the version the program was built for. Throws common::Error with the loader's or the
/// runtime's message, or "expected ONNX Runtime %s, got %s".
void initializeRuntime(const std::string& path);

/// The same with an explicit expected version text.
void initializeRuntime(const std::string& path, std::string_view expectedVersion);

namespace ort {

/// The tensor element types the program exchanges with networks (the runtime's own codes).
enum class ElementType : int {
  Float = 1,
  Int64 = 7,
};

/// Session options; owned, released on destruction.
class SessionOptions {
public:
  /// Throws common::Error when the runtime is not started or refuses.
  SessionOptions();
  ~SessionOptions();
  SessionOptions(const SessionOptions&) = delete;
  SessionOptions& operator=(const SessionOptions&) = delete;

  /// Bounds the runtime's worker threads inside one operator; throws on refusal.
  void setIntraOpThreads(int count);
  /// Idle worker threads sleep instead of spin-waiting for the next operator, so that the
  /// cores stay free for the work around a run (ranking, decoding); throws on refusal.
  void stopSpinning();

  /// The runtime's object, still owned by this one.
  const OrtSessionOptions* get() const { return options_; }

private:
  OrtSessionOptions* options_ = nullptr;
};

/// Options of one run; the terminate flag may be set from any thread while the run is going.
class RunOptions {
public:
  /// Throws common::Error when the runtime is not started or refuses.
  RunOptions();
  ~RunOptions();
  RunOptions(const RunOptions&) = delete;
  RunOptions& operator=(const RunOptions&) = delete;

  /// Asks a run in progress (and every later run with these options) to stop. Never throws.
  void terminate() noexcept;
  /// Lets later runs with these options proceed again; throws on refusal.
  void unsetTerminate();

  /// The runtime's object, still owned by this one.
  const OrtRunOptions* get() const { return options_; }

private:
  OrtRunOptions* options_ = nullptr;
};

/// A tensor, either over caller memory (which must outlive it) or allocated by a run.
class Value {
public:
  Value() = default;
  ~Value();
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  /// A float tensor of SHAPE over DATA; throws when the element count does not match the shape.
  static Value tensor(std::span<float> data, std::span<const int64_t> shape);
  /// A 64-bit integer tensor of SHAPE over DATA; throws as above.
  static Value tensor(std::span<int64_t> data, std::span<const int64_t> shape);

  /// True when the value holds a runtime object.
  explicit operator bool() const { return value_ != nullptr; }

  /// The runtime's element type code of the tensor; throws for a value that is not a tensor.
  int elementType() const;
  /// The tensor's dimensions; throws for a value that is not a tensor.
  std::vector<int64_t> shape() const;
  /// The elements of a float tensor; throws "unexpected tensor element type" for other types.
  std::span<const float> floats() const;

  /// The runtime's object (null for an empty value), still owned by this one.
  OrtValue* get() const { return value_; }
  /// Returns a Value that owns VALUE and releases it. Never throws.
  static Value adopt(OrtValue* value) {
    Value v;
    v.value_ = value;
    return v;
  }

private:
  OrtValue* value_ = nullptr;
};

/// A loaded network with the input and output names its runs bind.
class Session {
public:
  /// Loads the model file at PATH. Each of INPUTS and OUTPUTS must name an input or output of the
  /// network. Throws the runtime's message, or "%s has no input %q" / "%s has no output %q".
  Session(const std::string& path, const SessionOptions& options, std::vector<std::string> inputs,
          std::vector<std::string> outputs);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// The names of every input (or output) the network declares, in its order; throws on failure.
  std::vector<std::string> modelInputs() const;
  std::vector<std::string> modelOutputs() const;

  /// Runs the network once. INPUTS follow the input names given at construction; OUTPUTS follow the
  /// output names: an empty Value is filled with a tensor allocated by the run, a tensor is written
  /// in place. Throws the runtime's message (a run stopped by the terminate flag fails too).
  void run(const RunOptions& options, std::span<const Value> inputs, std::span<Value> outputs);

private:
  OrtSession* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::vector<const char*> inputNames_;
  std::vector<const char*> outputNames_;
};

/// Runs SESSION under the cancellation of CTX: a cancel while the run is going sets the terminate
/// flag of its run options, and the call returns only after that callback has finished. Throws
/// common::Cancelled whenever CTX is cancelled (before, during or right after the run, even when
/// the run succeeded), otherwise the runtime's message for a failed run.
void runCancellable(const common::Context& ctx, Session& session, std::span<const Value> inputs,
                    std::span<Value> outputs);

/// The same with run options the caller keeps from run to run (one run at a time per OPTIONS): a
/// terminate flag set by a cancel is cleared again before the call returns. Same errors.
void runCancellable(const common::Context& ctx, Session& session, RunOptions& options, std::span<const Value> inputs,
                    std::span<Value> outputs);

}  // namespace ort
}  // namespace ondalux::vision
