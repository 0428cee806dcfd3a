// The local encoder over the real ONNX Runtime library, with small generated networks that meet the
// network contract of a CLIP-shaped model and the real CLIP tokenizer files.

#include "vision/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "common/build_settings.h"
#include "common/error.h"
#include "test_util.h"
#include "vision/pack.h"
#include "vision/pack_fixture.h"
#include "vision/shared_data.h"
#include "vision/vector.h"

namespace ondalux::vision {
namespace {

namespace fs = std::filesystem;

// Both paths are set by build macros. The library path has to be absolute, since OpenEncoder
// refuses a relative one.
const std::string kLibrary = ONDALUX_ORT_LIBRARY;
const std::string kModels = ONDALUX_TEST_MODELS;

using ondalux::testing::errorOf;

// Pixels holds four bytes per pixel in the order red, green, blue, alpha. Pictures are opaque
// unless a caller passes another alpha.
media::Image filled(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  media::Image image(w, h);
  for (size_t i = 0; i < image.Pixels.size(); i += 4) {
    image.Pixels[i] = r;
    image.Pixels[i + 1] = g;
    image.Pixels[i + 2] = b;
    image.Pixels[i + 3] = a;
  }
  return image;
}

// A CLIP pack folder holding the generated networks of KIND and the real tokenizer files.
class EncoderTest : public ::testing::Test {
protected:
  // Builds the Pack by hand instead of validating a directory, so ID and Space are just made-up
  // strings of 64 characters. KIND selects the folder of networks to copy, and a missing source
  // file makes the copy throw.
  Pack pack(const std::string& kind, bool withTokenizer = true) {
    // The counter gives each call its own folder, so two packs of one kind never collide;
    // copy_file throws when the target already exists.
    fs::path dir = fs::path(dir_.path()) / (kind + "-" + std::to_string(++made_));
    fs::create_directories(dir);
    for (const char* name : {"text.onnx", "image.onnx"}) {
      fs::copy_file(fs::path(kModels) / ("encoder-" + kind) / name, dir / name);
    }
    // Leaving the tokenizer files out gives a pack whose networks are fine but which cannot be
    // opened.
    if (withTokenizer) {
      const fs::path tokenizer = fs::path(ondalux::testing::sharedDir()) / "tokenizers/clip";
      for (const char* name : {"vocab.json", "merges.txt"}) fs::copy_file(tokenizer / name, dir / name);
    }
    Pack p;
    p.Descriptor = *FindDescriptor("clip");
    p.Manifest.Model = "clip";
    p.Directory = dir.string();
    p.ID = std::string(64, 'a');
    p.Space = std::string(64, 'b');
    return p;
  }

  ondalux::testing::TempDir dir_;
  int made_ = 0;
};

TEST_F(EncoderTest, OpenRefusesBadRuntimePathsAndCancelledTokens) {
  // The pack itself is good, so each refusal below comes from the runtime path or the token.
  Pack p = pack("plain");
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    std::string runtime;
    common::Context ctx;
    std::string expected;
  };
  const Case cases[] = {
      {"empty path", "", {}, "ONNX Runtime path must be absolute"},
      {"relative path", "runtime/libonnxruntime.so.1.31.1", {}, "ONNX Runtime path must be absolute"},
      {"nothing there",
       dir_ / "libonnxruntime.so.1.31.1",
       {},
       "ONNX Runtime 1.31.1 is not installed alongside the application"},
      {"cancelled", kLibrary, common::Context(stopped.get_token()), "operation cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { OpenEncoder(c.ctx, c.runtime, p); }), c.expected) << c.name;
  }
  // The table compares only the text. Callers catch Cancelled separately from other errors, so its
  // type is checked as well.
  EXPECT_THROW(OpenEncoder(common::Context(stopped.get_token()), kLibrary, p), common::Cancelled);
}

TEST_F(EncoderTest, OpenFailsWithTheCauseAndKeepsNothingOpen) {
  Pack noTokenizer = pack("plain", false);
  // Only the file name is looked for, because the rest of the message is not fixed here.
  EXPECT_NE(errorOf([&] { OpenEncoder({}, kLibrary, noTokenizer); }).find("vocab.json"), std::string::npos);

  // The tokenizer files are present in this pack, so opening gets past them and fails on the
  // removed network.
  Pack noImage = pack("zero");
  fs::remove(fs::path(noImage.Directory) / "image.onnx");
  EXPECT_NE(errorOf([&] { OpenEncoder({}, kLibrary, noImage); }).find("image.onnx"), std::string::npos);

  // The warm-up text or image comes out as zeros, infinities or NaNs: the opening fails with the
  // norm check, which shows that both networks ran.
  for (const char* kind : {"zero-text", "zero", "infinite", "nan"}) {
    EXPECT_EQ(errorOf([&] { OpenEncoder({}, kLibrary, pack(kind)); }), "invalid embedding norm") << kind;
  }
}

TEST_F(EncoderTest, EncodesTextsAndImagesIntoVectorsOfTheModel) {
  Pack p = pack("plain");
  auto encoder = OpenEncoder({}, kLibrary, p);
  EXPECT_EQ(encoder->Descriptor().ID, "clip");
  EXPECT_EQ(encoder->Space(), p.Space);

  auto red = encoder->Text({}, "a photo of something red");
  auto blue = encoder->Text({}, "a photo of something blue");
  ASSERT_EQ(red.size(), 768u);
  EXPECT_NE(red, blue);
  // Exact equality, not a tolerance: the same text must give the same floats on every run.
  EXPECT_EQ(red, encoder->Text({}, "a photo of something red")) << "runs must be repeatable";
  // Upper case does not change CLIP tokens, so it does not change the vector either.
  EXPECT_EQ(encoder->Text({}, "A Photo Of Something RED"), red);

  auto wide = encoder->Image({}, filled(4000, 1000, 200, 30, 30));
  auto tiny = encoder->Image({}, filled(1, 1, 200, 30, 30));
  ASSERT_EQ(wide.size(), 768u);
  // A uniform colour stays the same colour whatever the source size.
  ASSERT_EQ(tiny.size(), wide.size());
  // The two sources are resized in opposite directions, one shrunk and one enlarged, so a small
  // tolerance is allowed. ASSERT stops at the first differing element instead of reporting
  // hundreds.
  for (size_t i = 0; i < wide.size(); ++i) ASSERT_NEAR(wide[i], tiny[i], 1e-4) << i;
  EXPECT_NE(encoder->Image({}, filled(8, 8, 30, 30, 200)), wide);
}

TEST_F(EncoderTest, TextLimitsAndCancellation) {
  auto encoder = OpenEncoder({}, kLibrary, pack("plain"));
  std::stop_source stopped;
  stopped.request_stop();
  const common::Context cancelled(stopped.get_token());

  // The limit is inclusive: kMaxTextBytes bytes are encoded and one more is refused.
  EXPECT_EQ(encoder->Text({}, std::string(kMaxTextBytes, 'a')).size(), 768u);
  EXPECT_EQ(errorOf([&] { encoder->Text({}, std::string(kMaxTextBytes + 1, 'a')); }),
            "invalid or cancelled text input");
  EXPECT_THROW(encoder->Text(cancelled, "a photograph"), common::Cancelled);
  // This text is also too long, so the result shows that cancellation takes precedence over the
  // length check.
  EXPECT_THROW(encoder->Text(cancelled, std::string(kMaxTextBytes + 1, 'a')), common::Cancelled);
  EXPECT_THROW(encoder->Image(cancelled, filled(8, 8, 1, 2, 3)), common::Cancelled);
  EXPECT_EQ(errorOf([&] { encoder->Image({}, media::Image()); }), "invalid image size");
}

TEST_F(EncoderTest, CancellingASlowImageRunReturnsTheCancellationErrorAndKeepsTheEncoder) {
  // This network spins on a black image until its run is terminated.
  auto encoder = OpenEncoder({}, kLibrary, pack("slow-image"));
  std::stop_source stop;
  // The run blocks its caller, so it goes to another thread while this one cancels it. The three
  // possible strings tell a cancellation, another error and a finished run apart in one
  // comparison.
  auto result = std::async(std::launch::async, [&] {
    try {
      encoder->Image(common::Context(stop.get_token()), filled(64, 64, 0, 0, 0));
    } catch (const common::Cancelled&) {
      return std::string("cancelled");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("a vector");
  });
  // Gives the run time to get inside the network. A stop that came earlier would also end as
  // cancelled, but without interrupting anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  stop.request_stop();
  EXPECT_EQ(result.get(), "cancelled");

  // Grey instead of black, so the network finishes this time; the cancelled run must not have
  // spoilt the encoder for later calls.
  EXPECT_EQ(encoder->Image({}, filled(16, 16, 128, 128, 128)).size(), 768u);
  EXPECT_EQ(encoder->Text({}, "still working").size(), 768u);
}

TEST_F(EncoderTest, CloseWaitsForTheRunAndUnloadsBothNetworks) {
  auto encoder = OpenEncoder({}, kLibrary, pack("slow-image"));
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    return errorOf([&] { encoder->Image(common::Context(stop.get_token()), filled(8, 8, 0, 0, 0)); });
  });
  // The run has to hold the encoder before Close is called. If Close came first, the run would
  // fail with "model was unloaded" instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto closing = std::async(std::launch::async, [&] { encoder->Close(); });
  // Close cannot finish while the run holds the encoder.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The black image would keep the network spinning, so this stop is what ends the run and lets
  // Close go on.
  stop.request_stop();
  // A run that began before Close reports its own cancellation, not the unloading.
  EXPECT_EQ(running.get(), "operation cancelled");
  closing.get();

  EXPECT_EQ(errorOf([&] { encoder->Text({}, "a photograph"); }), "model was unloaded");
  EXPECT_EQ(errorOf([&] { encoder->Image({}, filled(8, 8, 9, 9, 9)); }), "model was unloaded");
  // Closing a second time is allowed and does nothing that throws.
  EXPECT_NO_THROW(encoder->Close());
  // A cancelled token still reports the cancellation, not the unloading.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(encoder->Text(common::Context(stopped.get_token()), "x"), common::Cancelled);
}

TEST_F(EncoderTest, ConcurrentCallersGetTheSameVectors) {
  auto encoder = OpenEncoder({}, kLibrary, pack("plain"));
  // The reference vectors are made before any concurrency, so every caller is compared with the
  // result of an undisturbed run.
  const auto expectedText = encoder->Text({}, "two cats on a sofa");
  const auto expectedImage = encoder->Image({}, filled(300, 200, 10, 200, 90));
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      bool same = true;
      for (int k = 0; k < 5; ++k) {
        // Once a vector differs, the short circuit skips the remaining calls of this thread;
        // otherwise each of the four threads makes five text and five image runs.
        same = same && encoder->Text({}, "two cats on a sofa") == expectedText;
        same = same && encoder->Image({}, filled(300, 200, 10, 200, 90)) == expectedImage;
      }
      return same;
    }));
  }
  // get also rethrows anything an encoder call threw, so an exception fails the test too.
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

// The generated, signed packs of both models: their networks place colour words near photos of
// that colour, which the whole chain (tokenizer, preprocessing, both networks) has to preserve.
TEST(GeneratedPackEncoderTest, ColourWordsRankPhotosOfThatColourFirst) {
  const std::vector<uint8_t> key = vision::testing::generatedPacksKey();
  const media::Image red = filled(640, 427, 220, 30, 30);
  const media::Image blue = filled(300, 500, 30, 40, 220);
  media::Image halved = filled(400, 300, 220, 30, 30);
  // Repaints the right half, columns 200 to 399 of 400, in the blue used above. Alpha stays 255
  // from filled.
  for (uint32_t y = 0; y < halved.Height; ++y) {
    for (uint32_t x = halved.Width / 2; x < halved.Width; ++x) {
      uint8_t* p = halved.at(x, y);
      p[0] = 30, p[1] = 40, p[2] = 220;
    }
  }
  // The average of the two halves, channel by channel: (220 + 30) / 2 = 125, (30 + 40) / 2 = 35
  // and (30 + 220) / 2 = 125.
  const media::Image purple = filled(400, 300, 125, 35, 125);
  for (const char* model : {"clip", "siglip2"}) {
    // These packs go through ValidateDirectory with their key, unlike the hand-built ones of the
    // fixture, so descriptor and space come from the pack itself.
    Pack p = ValidateDirectory({}, vision::testing::generatedPacks() + "/" + model, key);
    auto encoder = OpenEncoder({}, kLibrary, p);
    EXPECT_EQ(encoder->Descriptor().ID, model);
    EXPECT_EQ(encoder->Space(), p.Space);
    // The two models need not share a vector length, so it is read from the descriptor.
    const auto dimension = static_cast<size_t>(p.Descriptor.Dimension);

    auto redImage = encoder->Image({}, red);
    auto blueImage = encoder->Image({}, blue);
    auto redText = encoder->Text({}, "a photo of something red");
    auto blueText = encoder->Text({}, "a photo of something blue");
    ASSERT_EQ(redImage.size(), dimension) << model;
    ASSERT_EQ(redText.size(), dimension) << model;
    // Distances are taken between Unit results, not between the raw vectors the encoder returns.
    auto u = [](const std::vector<float>& v) { return Unit(v); };
    EXPECT_LT(Distance(u(redText), u(redImage)), Distance(u(redText), u(blueImage))) << model;
    EXPECT_LT(Distance(u(blueText), u(blueImage)), Distance(u(blueText), u(redImage))) << model;

    // A photo of two colours lies near both words, nearer than a photo of its mean colour.
    auto halves = encoder->Image({}, halved);
    auto mean = encoder->Image({}, purple);
    // Both pictures have the same average colour, so an encoder that kept only the average would
    // place them equally far from the words. The halved one has to be nearer, which shows that its
    // separate colours survive preprocessing.
    EXPECT_LT(Distance(u(redText), u(halves)), Distance(u(redText), u(mean))) << model;
    EXPECT_LT(Distance(u(blueText), u(halves)), Distance(u(blueText), u(mean))) << model;
    EXPECT_LT(Distance(u(redText), u(halves)), Distance(u(redText), u(blueImage))) << model;
    EXPECT_LT(Distance(u(blueText), u(halves)), Distance(u(blueText), u(redImage))) << model;
    // Unloads this model's networks before the next one is opened.
    encoder->Close();
  }
}

}  // namespace
}  // namespace ondalux::vision
