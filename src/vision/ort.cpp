/*
 * Loads the ONNX Runtime library at run time with dlopen and wraps its C function table in owning
 * C++ types, turning failed statuses into exceptions. initializeRuntime has to succeed first: it
 * opens the library, compares its version and publishes the table in one process-wide Runtime;
 * until then api() throws. Callers then build session options, sessions and tensors, where a
 * tensor borrows the caller's buffer and does not copy it. A run usually enters through
 * runCancellable, which links the context's stop token to the terminate flag of the run options,
 * and reaches Session::run, which pairs values with the names checked when the session was made.
 */
#include "vision/ort.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/build_settings.h"
#include "common/error.h"
#include "common/files.h"
#include "common/text.h"

// Opaque types: the runtime creates and releases them, and this code just passes their pointers
// around, so no definition is needed.
struct OrtAllocator;
struct OrtEnv;
struct OrtMemoryInfo;
struct OrtStatus;
struct OrtTensorTypeAndShapeInfo;

namespace ondalux::vision {
namespace {

using common::Error;

// The entries of the runtime's function table that this program calls. The table only ever grows
// at its end, so each entry keeps its position; unused positions are filled with placeholders and
// every used one is pinned by a static_assert below.
struct Api {
  void* createStatus;                                                   // 0
  int (*GetErrorCode)(const OrtStatus*);                                // 1
  const char* (*GetErrorMessage)(const OrtStatus*);                     // 2
  OrtStatus* (*CreateEnv)(int level, const char* logID, OrtEnv** out);  // 3
  // A filler's length is its last slot minus its first plus one, here 5 - 4 + 1 = 2. A wrong
  // length shifts the entries after it, which the asserts below turn into a build error.
  void* unused4to5[2];
  OrtStatus* (*DisableTelemetryEvents)(const OrtEnv*);  // 6
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*,
                              OrtSession** out);  // 7
  void* unused8;
  // An output pointer that is null on entry is filled with a value the runtime allocates; one that
  // is set is written in place. Session::run relies on both.
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* inputNames, const OrtValue* const* inputs,
                    size_t inputCount, const char* const* outputNames, size_t outputCount,
                    OrtValue** outputs);                        // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);  // 10
  void* unused11to23[13];
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int count);  // 24
  void* unused25to29[5];
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, size_t* out);   // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, size_t* out);  // 31
  void* unused32to35[4];
  OrtStatus* (*SessionGetInputName)(const OrtSession*, size_t index, OrtAllocator*,
                                    char** out);  // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, size_t index, OrtAllocator*,
                                     char** out);  // 37
  void* unused38;
  OrtStatus* (*CreateRunOptions)(OrtRunOptions** out);  // 39
  void* unused40to45[6];
  OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions*);    // 46
  OrtStatus* (*RunOptionsUnsetTerminate)(OrtRunOptions*);  // 47
  void* unused48;
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t bytes, const int64_t* shape,
                                               size_t rank, int type,
                                               OrtValue** out);  // 49
  OrtStatus* (*IsTensor)(const OrtValue*, int* out);             // 50
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);     // 51
  void* unused52to59[8];
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);   // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);  // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* dims,
                              size_t count);  // 62
  void* unused63to64[2];
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);  // 65
  void* unused66to68[3];
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator, int memType, OrtMemoryInfo** out);  // 69
  void* unused70to75[6];
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);  // 76
  void* unused77;
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);  // 78
  void* unused79to91[13];
  void (*ReleaseEnv)(OrtEnv*);                // 92
  void (*ReleaseStatus)(OrtStatus*);          // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);  // 94
  void (*ReleaseSession)(OrtSession*);        // 95
  void (*ReleaseValue)(OrtValue*);            // 96
  void (*ReleaseRunOptions)(OrtRunOptions*);  // 97
  void* unused98;
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);  // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                  // 100
  void* unused101to129[29];
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char* key, const char* value);  // 130
};

// Compares byte offsets, so with 8-byte pointers Run at slot 9 has to start at byte 72. Without
// this, a misplaced member would call a different function through the wrong signature.
#define ONDALUX_SLOT(name, index) \
  static_assert(offsetof(Api, name) == (index) * sizeof(void*), #name " is not at slot " #index)
ONDALUX_SLOT(GetErrorCode, 1);
ONDALUX_SLOT(GetErrorMessage, 2);
ONDALUX_SLOT(CreateEnv, 3);
ONDALUX_SLOT(DisableTelemetryEvents, 6);
ONDALUX_SLOT(CreateSession, 7);
ONDALUX_SLOT(Run, 9);
ONDALUX_SLOT(CreateSessionOptions, 10);
ONDALUX_SLOT(SetIntraOpNumThreads, 24);
ONDALUX_SLOT(SessionGetInputCount, 30);
ONDALUX_SLOT(SessionGetOutputCount, 31);
ONDALUX_SLOT(SessionGetInputName, 36);
ONDALUX_SLOT(SessionGetOutputName, 37);
ONDALUX_SLOT(CreateRunOptions, 39);
ONDALUX_SLOT(RunOptionsSetTerminate, 46);
ONDALUX_SLOT(RunOptionsUnsetTerminate, 47);
ONDALUX_SLOT(CreateTensorWithDataAsOrtValue, 49);
ONDALUX_SLOT(IsTensor, 50);
ONDALUX_SLOT(GetTensorMutableData, 51);
ONDALUX_SLOT(GetTensorElementType, 60);
ONDALUX_SLOT(GetDimensionsCount, 61);
ONDALUX_SLOT(GetDimensions, 62);
ONDALUX_SLOT(GetTensorTypeAndShape, 65);
ONDALUX_SLOT(CreateCpuMemoryInfo, 69);
ONDALUX_SLOT(AllocatorFree, 76);
ONDALUX_SLOT(GetAllocatorWithDefaultOptions, 78);
ONDALUX_SLOT(ReleaseEnv, 92);
ONDALUX_SLOT(ReleaseStatus, 93);
ONDALUX_SLOT(ReleaseMemoryInfo, 94);
ONDALUX_SLOT(ReleaseSession, 95);
ONDALUX_SLOT(ReleaseValue, 96);
ONDALUX_SLOT(ReleaseRunOptions, 97);
ONDALUX_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
ONDALUX_SLOT(ReleaseSessionOptions, 100);
ONDALUX_SLOT(AddSessionConfigEntry, 130);
#undef ONDALUX_SLOT

// What OrtGetApiBase returns. The version string can be read before a function table is requested,
// which lets initializeRuntime reject a library before using its table. The member order is part
// of the binary interface.
struct ApiBase {
  const Api* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

// The error text in initializeRuntime spells this number out, so change both together.
constexpr uint32_t kApiVersion = 31;
constexpr int kLogLevelError = 3;
constexpr int kArenaAllocator = 1;
constexpr int kDefaultMemory = 0;

// Process-wide runtime state. `api` is published last, so a reader that sees it also sees the
// environment and memory description it needs.
struct Runtime {
  // Serialises initializeRuntime; readers of the published table do not take it.
  std::mutex mu;
  // Set once a library has proved to have an API base, and never closed after that, since the
  // published table points into it.
  void* library = nullptr;
  const ApiBase* base = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  std::atomic<const Api*> api{nullptr};
};

// A function-local static is initialised once even when several threads arrive together, and it is
// ready for static constructors that run early.
Runtime& runtime() {
  // Never destroyed: the environment lives until the process ends, and sessions may still be
  // released by static destructors of other translation units.
  static Runtime* r = new Runtime;
  return *r;
}

// Pairs with the release store that ends initializeRuntime, so env and cpu may be read without the
// lock once this has returned.
const Api& api() {
  const Api* a = runtime().api.load(std::memory_order_acquire);
  if (!a) throw Error("ONNX Runtime is not started");
  return *a;
}

// Turns a failed status into an Error with the runtime's message; the status is released.
void check(const Api& a, OrtStatus* status) {
  // The C API reports success as a null status.
  if (!status) return;
  const char* message = a.GetErrorMessage(status);
  // The message belongs to the status, so it has to be copied before the status is released.
  std::string text = message ? message : "ONNX Runtime failed";
  a.ReleaseStatus(status);
  throw Error(text);
}

// Needs the published table. initializeRuntime runs before that and therefore passes its own table
// to the overload above.
void check(OrtStatus* status) { check(api(), status); }

// The tensor-shape description of a value, released on scope exit.
class ShapeInfo {
public:
  explicit ShapeInfo(const OrtValue* value) { check(api().GetTensorTypeAndShape(value, &info_)); }
  ~ShapeInfo() {
    if (info_) api().ReleaseTensorTypeAndShapeInfo(info_);
  }
  // A copy would release the same description twice.
  ShapeInfo(const ShapeInfo&) = delete;
  ShapeInfo& operator=(const ShapeInfo&) = delete;

  int elementType() const {
    int type = 0;
    check(api().GetTensorElementType(info_, &type));
    return type;
  }
  // Asks for the rank first, because the caller supplies the buffer for the dimensions. A scalar
  // has rank 0 and yields an empty vector.
  std::vector<int64_t> dims() const {
    size_t rank = 0;
    check(api().GetDimensionsCount(info_, &rank));
    std::vector<int64_t> out(rank);
    check(api().GetDimensions(info_, out.data(), rank));
    return out;
  }

private:
  OrtTensorTypeAndShapeInfo* info_ = nullptr;
};

// Wraps the caller's memory without copying: the buffer must outlive the tensor and must not be
// reallocated meanwhile. The product of the shape has to equal the element count, so {1, 3, 224,
// 224} needs 150528 elements; an empty shape needs one, and a zero dimension needs none.
template <typename T>
ort::Value makeTensor(std::span<T> data, std::span<const int64_t> shape, ort::ElementType type) {
  const Api& a = api();
  size_t count = 1;
  for (int64_t d : shape) {
    // Tested before the cast, which would turn a negative dimension into a huge unsigned one.
    if (d < 0) throw Error("negative tensor dimension");
    count *= static_cast<size_t>(d);
  }
  if (count != data.size()) throw Error("tensor data does not match its shape");
  OrtValue* out = nullptr;
  // The length is passed in bytes, not elements: 768 floats are 3072 bytes.
  check(a, a.CreateTensorWithDataAsOrtValue(runtime().cpu, data.data(), data.size_bytes(), shape.data(), shape.size(),
                                            static_cast<int>(type), &out));
  return ort::Value::adopt(out);
}

}  // namespace

using ort::Value;

void initializeRuntime(const std::string& path) { initializeRuntime(path, common::build::kOrtVersion); }

// May be called again. The path matters just while no library is held; later calls skip the
// loading, compare the version with what they expect and return if the table is already published.
// A start that failed after loading is resumed from the version check.
void initializeRuntime(const std::string& path, std::string_view expectedVersion) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  if (!r.library) {
    // The shipped library otherwise keeps a usage database under ~/.cache, writes a session file
    // into the temporary folder and may send usage reports; nothing of the kind may leave or
    // litter the user's machine. Only this variable switches all of it off, and it must be set
    // before the library starts.
    // The programs set it at entry, before any thread exists; setting it here covers other
    // callers (tests, tools) and is then a no-op.
    if (!std::getenv("ORT_DISABLE_TELEMETRY")) ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a run; RTLD_LOCAL keeps
    // the library's symbols from being used to resolve those of libraries loaded later.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      throw Error(common::wrapMessage("cannot load ONNX Runtime", why ? why : path));
    }
    auto entry = reinterpret_cast<const ApiBase* (*)()>(::dlsym(library, "OrtGetApiBase"));
    const ApiBase* base = entry ? entry() : nullptr;
    if (!base) {
      ::dlclose(library);
      throw Error("cannot load ONNX Runtime: " + path + " has no OrtGetApiBase");
    }
    // Stored after the entry point has delivered, so a failed attempt leaves the state empty and
    // the next call loads afresh.
    r.library = library;
    r.base = base;
  }

  // Comes before the early return, so a caller expecting another version is refused even when the
  // runtime is already started. The strings must match exactly; a null version counts as empty.
  const char* version = r.base->GetVersionString();
  std::string got = version ? version : "";
  if (got != expectedVersion) {
    throw Error(common::format("expected ONNX Runtime %s, got %s", {expectedVersion, got}));
  }
  // Relaxed is enough here because the store happens under the same mutex.
  if (r.api.load(std::memory_order_relaxed)) return;

  // The runtime answers null when it is too old for the requested table version.
  const Api* a = r.base->GetApi(kApiVersion);
  if (!a) throw Error("ONNX Runtime " + got + " does not offer API version 31");
  OrtEnv* env = nullptr;
  check(*a, a->CreateEnv(kLogLevelError, "ondalux", &env));
  OrtMemoryInfo* cpu = nullptr;
  // From here on the environment exists and must be released on failure. The memory description is
  // created last, so no later step can fail and leave it behind.
  try {
    check(*a, a->DisableTelemetryEvents(env));
    check(*a, a->CreateCpuMemoryInfo(kArenaAllocator, kDefaultMemory, &cpu));
  } catch (...) {
    a->ReleaseEnv(env);
    throw;
  }
  // Nothing from here on can throw, so the state receives the environment, the memory description
  // and the table together or not at all.
  r.env = env;
  r.cpu = cpu;
  r.api.store(a, std::memory_order_release);
}

namespace ort {

SessionOptions::SessionOptions() { check(api().CreateSessionOptions(&options_)); }

// A non-null handle means the table was published earlier, so api() does not throw in this
// destructor. The other destructors here rely on the same.
SessionOptions::~SessionOptions() {
  if (options_) api().ReleaseSessionOptions(options_);
}

void SessionOptions::setIntraOpThreads(int count) { check(api().SetIntraOpNumThreads(options_, count)); }

// Makes idle worker threads block instead of busy-waiting for work. Sessions take their settings
// from the options when they are created, so call this before making one.
void SessionOptions::stopSpinning() {
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"})
    check(api().AddSessionConfigEntry(options_, key, "0"));
}

RunOptions::RunOptions() { check(api().CreateRunOptions(&options_)); }

RunOptions::~RunOptions() {
  if (options_) api().ReleaseRunOptions(options_);
}

// Called from the noexcept stop callback, possibly on another thread while the run is going on. It
// therefore avoids the throwing api() and check(), and a failed status is released and dropped.
// The table is non-null because these options could not have been created without it.
void RunOptions::terminate() noexcept {
  const Api& a = *runtime().api.load(std::memory_order_acquire);
  if (OrtStatus* status = a.RunOptionsSetTerminate(options_)) a.ReleaseStatus(status);
}

void RunOptions::unsetTerminate() { check(api().RunOptionsUnsetTerminate(options_)); }

Value::~Value() {
  if (value_) api().ReleaseValue(value_);
}

// Clearing the source leaves one owner, so the value is released once.
Value::Value(Value&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }

Value& Value::operator=(Value&& other) noexcept {
  // Without this test, self-assignment would release the value and then lose the handle.
  if (this != &other) {
    if (value_) api().ReleaseValue(value_);
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

Value Value::tensor(std::span<float> data, std::span<const int64_t> shape) {
  return makeTensor(data, shape, ElementType::Float);
}

Value Value::tensor(std::span<int64_t> data, std::span<const int64_t> shape) {
  return makeTensor(data, shape, ElementType::Int64);
}

int Value::elementType() const {
  int isTensor = 0;
  // A runtime value can also be a sequence or a map, which has no single element type or shape, so
  // this is asked first.
  check(api().IsTensor(value_, &isTensor));
  if (!isTensor) throw Error("network value is not a tensor");
  return ShapeInfo(value_).elementType();
}

std::vector<int64_t> Value::shape() const {
  int isTensor = 0;
  check(api().IsTensor(value_, &isTensor));
  if (!isTensor) throw Error("network value is not a tensor");
  return ShapeInfo(value_).dims();
}

// Returns a view, not a copy: it is valid while this value lives and, for a tensor made over a
// caller's buffer, while that buffer does. The length is the product of the dimensions, so {1,
// 768} gives 768 floats and a scalar gives one; a negative dimension counts as zero and makes the
// view empty.
std::span<const float> Value::floats() const {
  if (elementType() != static_cast<int>(ElementType::Float)) throw Error("unexpected tensor element type");
  size_t count = 1;
  for (int64_t d : shape()) count *= static_cast<size_t>(d < 0 ? 0 : d);
  void* data = nullptr;
  check(api().GetTensorMutableData(value_, &data));
  return {static_cast<const float*>(data), count};
}

// Compares the requested names with those the model declares, so a wrong model file fails on
// opening and not at its first run. The order of the names fixes the order in which run() expects
// its values.
Session::Session(const std::string& path, const SessionOptions& options, std::vector<std::string> inputs,
                 std::vector<std::string> outputs)
    : inputs_(std::move(inputs)), outputs_(std::move(outputs)) {
  const Api& a = api();
  check(a, a.CreateSession(runtime().env, path.c_str(), options.get(), &session_));
  try {
    auto present = [](const std::vector<std::string>& names, const std::string& name) {
      for (const auto& n : names)
        if (n == name) return true;
      return false;
    };
    std::vector<std::string> declaredInputs = modelInputs();
    for (const auto& name : inputs_)
      if (!present(declaredInputs, name)) throw Error(common::baseName(path) + " has no input " + common::quote(name));
    std::vector<std::string> declaredOutputs = modelOutputs();
    for (const auto& name : outputs_)
      if (!present(declaredOutputs, name))
        throw Error(common::baseName(path) + " has no output " + common::quote(name));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the session is
    // released by hand.
    a.ReleaseSession(session_);
    throw;
  }
  // These pointers refer to the characters inside inputs_ and outputs_, whose strings must stay
  // unchanged as long as the session is used.
  for (const auto& n : inputs_) inputNames_.push_back(n.c_str());
  for (const auto& n : outputs_) outputNames_.push_back(n.c_str());
}

Session::~Session() {
  if (session_) api().ReleaseSession(session_);
}

namespace {

std::vector<std::string> sessionNames(OrtSession* session, bool outputs) {
  const Api& a = api();
  size_t count = 0;
  check(a, outputs ? a.SessionGetOutputCount(session, &count) : a.SessionGetInputCount(session, &count));
  OrtAllocator* allocator = nullptr;
  check(a, a.GetAllocatorWithDefaultOptions(&allocator));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(a, outputs ? a.SessionGetOutputName(session, i, allocator, &name)
                     : a.SessionGetInputName(session, i, allocator, &name));
    // Copied first, because the name was allocated by the runtime and goes back to the same
    // allocator next. A null name becomes an empty string, which keeps the positions aligned with
    // the model's.
    names.emplace_back(name ? name : "");
    if (name) check(a, a.AllocatorFree(allocator, name));
  }
  return names;
}

}  // namespace

std::vector<std::string> Session::modelInputs() const { return sessionNames(session_, false); }

std::vector<std::string> Session::modelOutputs() const { return sessionNames(session_, true); }

// Values are matched to names by position: inputs[i] feeds inputs_[i]. An output holding a tensor
// is filled in place, which lets a caller reuse one buffer; an empty one receives a tensor
// allocated by the run.
void Session::run(const RunOptions& options, std::span<const Value> inputs, std::span<Value> outputs) {
  if (inputs.size() != inputs_.size() || outputs.size() != outputs_.size()) {
    throw Error("wrong number of network inputs or outputs");
  }
  const Api& a = api();
  // The runtime's value pointers, on the stack for the few values a network here binds.
  constexpr size_t kOnStack = 4;
  std::array<const OrtValue*, kOnStack> inStack{};
  std::array<OrtValue*, kOnStack> outStack{};
  std::vector<const OrtValue*> inHeap;
  std::vector<OrtValue*> outHeap;
  // Four values still fit the stack arrays; a fifth moves that side to the heap, independently of
  // the other.
  if (inputs.size() > kOnStack) inHeap.resize(inputs.size());
  if (outputs.size() > kOnStack) outHeap.resize(outputs.size());
  const OrtValue** in = inputs.size() > kOnStack ? inHeap.data() : inStack.data();
  OrtValue** out = outputs.size() > kOnStack ? outHeap.data() : outStack.data();
  for (size_t i = 0; i < inputs.size(); ++i) in[i] = inputs[i].get();
  for (size_t i = 0; i < outputs.size(); ++i) out[i] = outputs[i].get();

  OrtStatus* status =
      a.Run(session_, options.get(), inputNames_.data(), in, inputs.size(), outputNames_.data(), outputs.size(), out);
  // Take ownership of whatever the run allocated, even on failure, so nothing leaks.
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Skips outputs the caller supplied, since adopting a pointer that already has an owner would
    // release it twice.
    if (!outputs[i] && out[i]) {
      outputs[i] = Value::adopt(out[i]);
    }
  }
  check(a, status);
}

// For callers that keep no run options; a context already cancelled is caught before any are
// created.
void runCancellable(const common::Context& ctx, Session& session, std::span<const Value> inputs,
                    std::span<Value> outputs) {
  ctx.check();
  RunOptions options;
  runCancellable(ctx, session, options, inputs, outputs);
}

// A stop request sets the terminate flag, which makes the runtime abandon the run and return an
// error; that error is held back, the flag is cleared, and the final context check reports the
// cancellation instead. The options must not be shared by runs going on at once, because
// terminating one would end the others too.
void runCancellable(const common::Context& ctx, Session& session, RunOptions& options, std::span<const Value> inputs,
                    std::span<Value> outputs) {
  ctx.check();
  // Atomic because the callback may run on the thread that requests the stop. If the stop came
  // just before registration, the callback runs at once on this thread and the run starts with the
  // flag already set.
  std::atomic<bool> terminated{false};
  std::exception_ptr failure;
  {
    // The callback's destructor waits for a callback already running on another thread, so the
    // run options outlive every use of them and nothing sets the flag after this block.
    std::stop_callback onCancel(ctx.token(), [&options, &terminated]() noexcept {
      terminated.store(true, std::memory_order_relaxed);
      options.terminate();
    });
    try {
      session.run(options, inputs, outputs);
    } catch (...) {
      // Kept instead of passed on, so that the flag is cleared before anything leaves this
      // function.
      failure = std::current_exception();
    }
  }
  // The flag would stop every later run with these options at once.
  if (terminated.load(std::memory_order_relaxed)) {
    try {
      options.unsetTerminate();
    } catch (...) {
      // An error from the run itself takes precedence over one from clearing the flag.
      if (!failure) failure = std::current_exception();
    }
  }
  // Cancellation outranks both outcomes: the runtime's own termination message is replaced, and a
  // run that finished just as the stop arrived still counts as cancelled.
  ctx.check();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ort
}  // namespace ondalux::vision
