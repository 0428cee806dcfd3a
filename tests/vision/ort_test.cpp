// The ONNX Runtime binding against the real shipped library and small generated networks.

#include "vision/ort.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include "common/build_settings.h"
#include "common/error.h"
#include "test_util.h"

namespace ondalux::vision {
namespace {

using ort::RunOptions;
using ort::Session;
using ort::SessionOptions;
using ort::Value;

const std::string kLibrary = ONDALUX_ORT_LIBRARY;
const std::string kModels = ONDALUX_TEST_MODELS;

using ondalux::testing::errorOf;

// One run of matmul.onnx: the input X, the caller-allocated output Y and a second output the
// runtime allocates, bound to tensors over this record's own arrays (so it is never copied).
struct MatmulRun {
  explicit MatmulRun(std::array<float, 4> in) : x(in) {}
  MatmulRun(const MatmulRun&) = delete;
  MatmulRun& operator=(const MatmulRun&) = delete;

  /// Column J of the product: the network multiplies by W with W[i][j] = 2i + j + 1.
  float expected(int j) const {
    float sum = 0;
    for (int i = 0; i < 4; ++i) sum += x[i] * static_cast<float>(2 * i + j + 1);
    return sum;
  }

  std::array<float, 4> x;
  std::array<int64_t, 2> xShape{1, 4};
  std::array<float, 2> y{};
  std::array<int64_t, 2> yShape{1, 2};
  std::array<Value, 1> inputs{Value::tensor(x, xShape)};
  std::array<Value, 2> outputs{Value::tensor(y, yShape), Value()};
};

// The runtime is process-wide, so SetUp before each test only starts it the first time. Later
// calls find it running and just compare the version, which makes the cases independent of their
// order.
class OrtTest : public ::testing::Test {
protected:
  void SetUp() override { initializeRuntime(kLibrary); }
};

// Each case runs in a fresh child process, where the runtime has not been started yet.
TEST(OrtStartTest, FailuresInAFreshProcess) {
  // The threadsafe style starts the test binary again for each child instead of only forking. A
  // forked child would inherit a runtime already started by an OrtTest case, and the load failures
  // below would not occur.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  // This file exists and can be opened but is no library, while absent.so does not exist at all.
  // Both must end in the same message prefix.
  std::ofstream(dir / "libonnxruntime.so.1.31.1") << "not a shared library";
  // A child runs this body from the start and exits without unwinding: it removes its own folder.
  auto leave = [&dir](int status) {
    // The error_code overload does not throw when removal fails, so the exit status still tells
    // how the case itself went.
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::exit(status);
  };
  // Turns the outcome of a start into something the parent can see: status 1 with the message on
  // stderr, or status 0. Since leave() ends the process, the last line is reached only on success.
  auto report = [&](const std::string& path, std::string_view expected) {
    try {
      initializeRuntime(path, expected);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      leave(1);
    }
    leave(0);
  };
  EXPECT_EXIT(report(dir / "libonnxruntime.so.1.31.1", common::build::kOrtVersion), ::testing::ExitedWithCode(1),
              "error: cannot load ONNX Runtime: ");
  EXPECT_EXIT(report(dir / "absent.so", common::build::kOrtVersion), ::testing::ExitedWithCode(1),
              "error: cannot load ONNX Runtime: ");
  // Here the library itself loads, and it is the comparison with the version it reports that
  // fails.
  EXPECT_EXIT(report(kLibrary, "1.31.0"), ::testing::ExitedWithCode(1),
              "error: expected ONNX Runtime 1.31.0, got 1.31.1\n");
  // The start happens in the child alone, so the next case still finds a process without a
  // runtime.
  EXPECT_EXIT(report(kLibrary, common::build::kOrtVersion), ::testing::ExitedWithCode(0), "");
  // Objects made before the runtime is started fail cleanly instead of crashing.
  EXPECT_EXIT(
      {
        try {
          SessionOptions options;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "error: %s\n", e.what());
          leave(1);
        }
        leave(0);
      },
      ::testing::ExitedWithCode(1), "error: ONNX Runtime is not started\n");
}

TEST_F(OrtTest, StartsOnceAndChecksTheVersionOnEveryCall) {
  // Already started: another path is not loaded, but the version is still compared.
  EXPECT_NO_THROW(initializeRuntime("/nonexistent/libonnxruntime.so"));
  // The refusal does not undo the start: the plain call after it succeeds again.
  EXPECT_EQ(errorOf([] { initializeRuntime(kLibrary, "9.9.9"); }), "expected ONNX Runtime 9.9.9, got 1.31.1");
  EXPECT_NO_THROW(initializeRuntime(kLibrary));
}

TEST_F(OrtTest, RunsWithCallerAndRuntimeAllocatedOutputs) {
  SessionOptions options;
  options.setIntraOpThreads(1);
  Session session(kModels + "/matmul.onnx", options, {"x"}, {"y", "z"});
  EXPECT_EQ(session.modelInputs(), std::vector<std::string>{"x"});
  EXPECT_EQ(session.modelOutputs(), (std::vector<std::string>{"y", "z"}));

  MatmulRun m({1.5f, -2.0f, 3.0f, 0.25f});
  RunOptions run;
  session.run(run, m.inputs, m.outputs);

  for (int j = 0; j < 2; ++j) EXPECT_FLOAT_EQ(m.y[j], m.expected(j)) << "column " << j;
  ASSERT_TRUE(m.outputs[1]);
  EXPECT_EQ(m.outputs[1].elementType(), static_cast<int>(ort::ElementType::Float));
  EXPECT_EQ(m.outputs[1].shape(), (std::vector<int64_t>{1, 4}));
  auto z = m.outputs[1].floats();
  ASSERT_EQ(z.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(z[i], -m.x[i]);
  // The caller-allocated output is the caller's memory.
  EXPECT_EQ(m.outputs[0].floats().data(), m.y.data());
}

// The settings every session of the program is made with: several intra-operation threads that
// sleep while idle. The runtime takes both entries and the session computes as without them.
TEST_F(OrtTest, SessionsWithThreadsThatDoNotSpinRunAsOthers) {
  SessionOptions options;
  options.setIntraOpThreads(4);
  options.stopSpinning();
  Session session(kModels + "/matmul.onnx", options, {"x"}, {"y", "z"});
  MatmulRun m({0.5f, 1.0f, -1.5f, 2.0f});
  RunOptions run;
  for (int round = 0; round < 3; ++round) {
    session.run(run, m.inputs, m.outputs);
    for (int j = 0; j < 2; ++j) EXPECT_FLOAT_EQ(m.y[j], m.expected(j)) << "round " << round << ", column " << j;
  }
}

TEST_F(OrtTest, Int64TensorsReachTheNetwork) {
  SessionOptions options;
  Session session(kModels + "/ids.onnx", options, {"ids"}, {"total"});
  std::array<int64_t, 5> ids{49406, 320, 1125, 49407, 0};
  std::array<int64_t, 2> shape{1, 5};
  std::array<Value, 1> inputs{Value::tensor(ids, shape)};
  std::array<Value, 1> outputs{};
  session.run(RunOptions(), inputs, outputs);
  EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t>{1, 1}));
  // The ids add up to 100258, well below 2^24, so a float holds the sum and each partial sum
  // exactly.
  float expected = 0;
  for (int64_t id : ids) expected += static_cast<float>(id);
  EXPECT_FLOAT_EQ(outputs[0].floats()[0], expected);
}

TEST_F(OrtTest, ErrorsCarryClearMessages) {
  SessionOptions options;
  struct Case {
    const char* name;
    // Each action builds its own session and values inside the call, so errors from constructors
    // are caught by errorOf just like those from run().
    std::function<void()> act;
    std::string expected;  // a part of the message
  };
  std::array<float, 4> x{};
  std::array<float, 3> three{};
  std::array<int64_t, 2> goodShape{1, 4};
  // Three floats fill this shape but not goodShape. With goodShape the tensor is refused when it
  // is built; with this one it is built and the network has to refuse it.
  std::array<int64_t, 2> wideShape{1, 3};
  const Case cases[] = {
      {"absent model file", [&] { Session(kModels + "/absent.onnx", options, {"x"}, {"y"}); }, "absent.onnx"},
      {"unknown input name", [&] { Session(kModels + "/matmul.onnx", options, {"pixels"}, {"y"}); },
       "matmul.onnx has no input \"pixels\""},
      {"unknown output name", [&] { Session(kModels + "/matmul.onnx", options, {"x"}, {"embedding"}); },
       "matmul.onnx has no output \"embedding\""},
      {"data shorter than the shape", [&] { Value::tensor(three, goodShape); }, "tensor data does not match its shape"},
      {"wrong input shape",
       [&] {
         Session s(kModels + "/matmul.onnx", options, {"x"}, {"y"});
         std::array<Value, 1> in{Value::tensor(three, wideShape)};
         std::array<Value, 1> out{};
         s.run(RunOptions(), in, out);
       },
       "Got invalid dimensions for input: x"},
      {"floats given to an integer input",
       [&] {
         // A shape of {1, 4} with four floats makes a valid tensor, so the element type is what
         // the run objects to.
         Session s(kModels + "/ids.onnx", options, {"ids"}, {"total"});
         std::array<Value, 1> in{Value::tensor(x, goodShape)};
         std::array<Value, 1> out{};
         s.run(RunOptions(), in, out);
       },
       "Unexpected input data type"},
      {"reading ints as floats",
       [&] {
         std::array<int64_t, 4> ids{1, 2, 3, 4};
         Value::tensor(ids, goodShape).floats();
       },
       "unexpected tensor element type"},
      {"outputs missing",
       [&] {
         // The session is opened with two output names but run() gets one slot, and the counts
         // must agree.
         Session s(kModels + "/matmul.onnx", options, {"x"}, {"y", "z"});
         std::array<Value, 1> in{Value::tensor(x, goodShape)};
         std::array<Value, 1> out{};
         s.run(RunOptions(), in, out);
       },
       "wrong number of network inputs or outputs"},
  };
  for (const auto& c : cases) {
    // An action that throws nothing gives an empty message, which contains none of the expected
    // parts, so a missing error fails the case too.
    std::string message = errorOf(c.act);
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
  }
}

TEST_F(OrtTest, TerminateStopsARunAndUnsetLetsTheSessionRunAgain) {
  SessionOptions options;
  Session session(kModels + "/spin.onnx", options, {"x"}, {"y"});
  RunOptions run;
  // The test relies on this input keeping the network busy until it is told to stop, and on the
  // positive input further down finishing by itself and coming back unchanged.
  std::array<float, 4> spinning{-1, 0, 0, 0};
  std::array<int64_t, 2> shape{1, 4};
  // The async policy is required. A deferred task would not start until get(), and terminate()
  // could then never meet a run in progress. The lambda shares run with this thread, since the
  // flag has to be set from outside.
  auto result = std::async(std::launch::async, [&] {
    std::array<Value, 1> in{Value::tensor(spinning, shape)};
    std::array<Value, 1> out{};
    return errorOf([&] { session.run(run, in, out); });
  });
  // Gives the other thread time to get into the network before the flag is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run.terminate();
  EXPECT_NE(result.get().find("terminate flag"), std::string::npos);

  // The flag belongs to the run options and stays set after the stopped run. Without clearing it,
  // the next run with the same options would be stopped as well.
  run.unsetTerminate();
  std::array<float, 4> quick{1, 2, 3, 4};
  std::array<Value, 1> in{Value::tensor(quick, shape)};
  std::array<Value, 1> out{};
  session.run(run, in, out);
  auto y = out[0].floats();
  EXPECT_EQ(std::vector<float>(y.begin(), y.end()), std::vector<float>(quick.begin(), quick.end()));
}

TEST_F(OrtTest, RunCancellableTurnsACancelIntoTheCancellationError) {
  SessionOptions options;
  Session session(kModels + "/spin.onnx", options, {"x"}, {"y"});
  std::array<int64_t, 2> shape{1, 4};
  std::array<float, 4> spinning{0, -2, 0, 0};
  std::array<float, 4> quick{4, 3, 2, 1};

  // Each run with fresh run options, or every run with the same ones, whose terminate flag a
  // cancel must not leave set.
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept run options" : "fresh run options");
    // Built in both passes, but runOnce hands it over only when kept is true. It lives through all
    // three runs of a pass, so a flag left by the first would show in the last.
    RunOptions run;
    auto runOnce = [&](const common::Context& ctx, std::array<float, 4>& x) {
      std::array<Value, 1> in{Value::tensor(x, shape)};
      std::array<Value, 1> out{};
      if (kept) {
        ort::runCancellable(ctx, session, run, in, out);
      } else {
        ort::runCancellable(ctx, session, in, out);
      }
      return out[0].floats()[0];
    };

    // Cancelled while the network runs.
    std::stop_source stop;
    // Only the cancellation error counts as true. A normal return gives false, and another
    // exception is stored in the future and thrown again by get(), so it cannot pass for a cancel.
    auto result = std::async(std::launch::async, [&] {
      try {
        runOnce(common::Context(stop.get_token()), spinning);
      } catch (const common::Cancelled&) {
        return true;
      }
      return false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
    EXPECT_TRUE(result.get());

    // Cancelled before the run: nothing runs, the cancellation error comes back.
    EXPECT_THROW(runOnce(common::Context(stop.get_token()), quick), common::Cancelled);

    // The session (and the kept options) are still usable with a live token.
    std::stop_source fresh;
    // A stop_source cannot be reset once a stop was requested, hence the new one. The network
    // returns quick unchanged, so the first element is 4.
    EXPECT_EQ(runOnce(common::Context(fresh.get_token()), quick), 4.0f);
  }
}

}  // namespace
}  // namespace ondalux::vision
