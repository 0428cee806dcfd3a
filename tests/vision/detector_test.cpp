/*
 * Follows detection from the model file check through input planes, decoding of raw outputs and
 * removal of overlaps to complete runs on photos. The middle tests fill flat arrays or box lists
 * by hand instead of running a network, so their expected numbers can be worked out on paper. The
 * last test opens the real models and compares names, scores and boxes within tolerances. Models
 * come from the runtime folder of the build directory, photos from the shared test folder.
 */
#include "vision/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "media/media.h"
#include "test_util.h"
#include "vision/ort.h"
#include "vision/shared_data.h"

namespace ondalux::vision {
namespace {

const std::string kRuntimeDir = std::string(ONDALUX_BINARY_DIR) + "/runtime";
const std::string kFace = kRuntimeDir + "/yunet.onnx";
const std::string kAnimal = kRuntimeDir + "/nanodet.onnx";
const std::string kLibrary = ONDALUX_ORT_LIBRARY;

// Catches common::Error only, so any other exception escapes and fails the test. Empty text means
// that nothing was thrown.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const common::Error& e) {
    return e.what();
  }
}

TEST(CheckDetector, OnlyThePinnedFilesPass) {
  testing::TempDir tmp;
  std::string changed = tmp.path() + "/yunet.onnx";
  std::filesystem::copy_file(kFace, changed);
  {
    // Opening for both input and output keeps the existing contents; output alone would empty the
    // file. The scope closes the stream so that the changed byte is on disk before the check reads
    // it.
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x7f');
  }
  struct Case {
    std::string kind, path, message;
  } cases[] = {
      {"face", kFace, ""},
      {"animal", kAnimal, ""},
      {"person", kFace, kUnknownDetector},
      {"face", kAnimal, kDetectorMismatch},  // another network
      {"face", changed, kDetectorMismatch},  // one byte changed
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { CheckDetector(c.kind, c.path); }), c.message) << c.kind << " " << c.path;
  EXPECT_NE(errorOf([&] { CheckDetector("face", tmp.path() + "/missing.onnx"); }).find("No such file"),
            std::string::npos);
  // Opening a detector must refuse the changed model too, not just the separate check.
  EXPECT_NE(errorOf([&] { OpenDetector("face", changed, kLibrary); }), "");
}

// The result is the sum of each bin index times its softmax weight. Eight equal bins give (0 + 1 +
// ... + 7) / 8 = 3.5, and two equal peaks at 2 and 3 give 2.5. A plain exp(1000) would be infinite
// even in double.
TEST(Distribution, IsTheExpectedBinOfTheSoftmax) {
  struct Case {
    std::vector<float> bins;
    double want;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 3.5},
      {{0, 0, 0, 0, 0, 0, 0, 100}, 7},
      {{1000, 0, 0, 0, 0, 0, 0, 0}, 0},  // no overflow for large logits
      {{0, 0, 100, 100, 0, 0, 0, 0}, 2.5},
  };
  for (const auto& c : cases) EXPECT_NEAR(distribution(c.bins), c.want, 1e-9);
}

// Top 0 and height 1 are fixed, so the overlap of two boxes depends only on x and w.
Detection box(const std::string& name, double score, double x, double w) { return {name, score, {x, 0, w, 1}}; }

// With a box of width 1, a box of width 0.4 inside it has IoU 0.4 / 1 = 0.4 and is dropped, while
// 0.35 sits on the limit and stays: the overlap must exceed it. In the first case the better box
// comes second, so input order must not decide the winner.
TEST(Suppress, DropsOnlyStrongOverlapsOfTheSameLabel) {
  struct Case {
    const char* what;
    std::vector<Detection> in;
    std::vector<double> keptScores;
  } cases[] = {
      {"IoU 0.4 keeps the better", {box("face", 0.6, 0, 0.4), box("face", 0.9, 0, 1)}, {0.9}},
      {"IoU exactly 0.35 keeps both", {box("face", 0.9, 0, 1), box("face", 0.6, 0, 0.35)}, {0.9, 0.6}},
      {"labels never suppress each other", {box("cat", 0.9, 0, 1), box("dog", 0.8, 0, 1)}, {0.9, 0.8}},
      {"equal scores keep their order", {box("face", 0.5, 0.6, 0.1), box("face", 0.5, 0, 0.1)}, {0.5, 0.5}},
  };
  for (const auto& c : cases) {
    std::vector<double> got;
    for (const auto& d : suppress(c.in, kDetectionOverlap)) got.push_back(d.Score);
    EXPECT_EQ(got, c.keptScores) << c.what;
  }
  auto equal = suppress({box("face", 0.5, 0.6, 0.1), box("face", 0.5, 0, 0.1)}, kDetectionOverlap);
  // Names and scores are equal here, so only the left edge shows that the first input stayed
  // first.
  EXPECT_EQ(equal[0].Box[0], 0.6);

  // Boxes start 1/70 apart and are 0.001 wide, so none overlap and only the cap removes any.
  // Scores rise from 0 to 0.69, so the cap must keep the best rather than the first: 0.69 down to
  // 0.20 is 50 boxes.
  std::vector<Detection> many;
  for (int i = 0; i < 70; ++i) many.push_back({"face", i / 100.0, {i / 70.0, 0, 0.001, 0.001}});
  auto kept = suppress(many, kDetectionOverlap);
  ASSERT_EQ(kept.size(), kMaxDetections);
  EXPECT_DOUBLE_EQ(kept.front().Score, 0.69);
  EXPECT_DOUBLE_EQ(kept.back().Score, 0.20);
}

// Raw outputs of a face network at 640: everything zero but what the test sets.
struct FaceOutputs {
  // Nine arrays: class scores at 0 to 2, object scores at 3 to 5, and boxes with four numbers per
  // cell at 6 to 8. Within each group the strides 8, 16 and 32 give 6400, 1600 and 400 cells.
  std::vector<std::vector<float>> data;
  FaceOutputs() {
    for (int prefix = 0; prefix < 3; ++prefix)
      for (int s : {8, 16, 32}) data.emplace_back(static_cast<size_t>((640 / s) * (640 / s) * (prefix == 2 ? 4 : 1)));
  }
  // The spans point into data, so this object must outlive them and its arrays must not be resized
  // while they are in use.
  std::vector<std::span<const float>> spans() const { return {data.begin(), data.end()}; }
  // j counts cells row by row: on level 2, with 20 cells a row, j = 21 is row 1, column 1.
  void cell(int level, size_t j, float cls, float obj, std::array<float, 4> b) {
    data[level][j] = cls;
    data[level + 3][j] = obj;
    for (int k = 0; k < 4; ++k) data[level + 6][4 * j + k] = b[k];
  }
};

TEST(DecodeFaces, ScoresBoxesAndShapes) {
  FaceOutputs out;
  // The size is exp(log 8) * 8 = 64 pixels around the point (0, 0), so clipping leaves 32. The
  // score is sqrt(0.5 * 0.5) = 0.5.
  out.cell(0, 0, 0.5, 0.5, {0, 0, std::log(8.0f), std::log(8.0f)});  // centred on the corner: half clipped
  out.cell(1, 1600 - 1, 0.49f, 0.49f, {0.5, 0.5, 0, 0});             // below the threshold
  // Without the clamp the score would be sqrt(2 * 0.81), about 1.27, instead of sqrt(1 * 0.81) =
  // 0.9.
  out.cell(2, 21, 2.0f, 0.81f, {0.5, 0.5, 0, 0});                    // cls clamped to 1 -> 0.9
  auto found = decode("face", 640, out.spans(), 0.5);
  ASSERT_EQ(found.size(), 2u);
  // The weaker box comes first: results follow the order of levels and cells, not the score.
  EXPECT_DOUBLE_EQ(found[0].Score, 0.5);  // equal to the threshold passes
  EXPECT_EQ(found[0].Box[0], 0);
  EXPECT_EQ(found[0].Box[1], 0);
  EXPECT_NEAR(found[0].Box[2], 32.0 / 640, 1e-6);
  EXPECT_NEAR(found[1].Score, 0.9, 1e-6);
  // Row 1, column 1 of the 20-cell level: centre (1.5 * 32, 1.5 * 32), 32 pixels wide.
  EXPECT_NEAR(found[1].Box[0], 32.0 / 640, 1e-6);
  EXPECT_NEAR(found[1].Box[2], 32.0 / 640, 1e-6);

  FaceOutputs smaller;
  // Takes away the four box numbers of a single cell, so even a small shortfall must be refused.
  smaller.data[8].resize(smaller.data[8].size() - 4);
  EXPECT_EQ(errorOf([&] { decode("face", 640, smaller.spans(), 0.5); }), kWrongYuNetShape);
  EXPECT_EQ(errorOf([&] { decode("face", 416, out.spans(), 0.5); }), kWrongYuNetShape);
}

TEST(DecodeAnimals, OnlyCatsAndDogsThatWin) {
  // Three score arrays with 80 classes per cell, then three distance arrays with 32 numbers per
  // cell: 8 bins for each of four sides.
  std::vector<std::vector<float>> data;
  for (int prefix = 0; prefix < 2; ++prefix)
    for (int s : {8, 16, 32}) data.emplace_back(static_cast<size_t>((416 / s) * (416 / s) * (prefix == 0 ? 80 : 32)));
  auto scores = [&](int level, size_t j) { return data[level].data() + 80 * j; };
  // The cat's 0.8 is above the threshold, but the cell belongs to its highest class, so it yields
  // nothing.
  scores(0, 0)[0] = 0.9f, scores(0, 0)[15] = 0.8f;   // a person wins
  scores(0, 5)[15] = 0.7f, scores(0, 5)[16] = 0.7f;  // a tie goes to the cat
  scores(1, 5)[16] = 0.6f;
  scores(2, 0)[15] = 0.3f;  // below
  auto found = decode("animal", 416, {data.begin(), data.end()}, 0.5);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Name, "cat");
  EXPECT_EQ(found[1].Name, "dog");
  // All bins equal: 3.5 bins to every side around the cell centre.
  EXPECT_NEAR(found[0].Box[0], (5.5 * 8 - 0.5 - 3.5 * 8) / 416, 1e-9);
  // The cell centre is 5.5 * 8 - 0.5 = 43.5 and each side reaches 28 pixels, from 15.5 to 71.5.
  // Neither edge is clipped, so the width stays 56.
  EXPECT_NEAR(found[0].Box[2], 7.0 * 8 / 416, 1e-9);

  data[3].pop_back();
  EXPECT_EQ(errorOf([&] { decode("animal", 416, {data.begin(), data.end()}, 0.5); }), kWrongNanoDetShape);
}

TEST(DetectorInput, StretchesAndOrdersBlueGreenRed) {
  // One colour throughout, so stretching cannot change a value and only plane order and scaling
  // are tested.
  media::Image img(3, 2);
  for (size_t i = 0; i < img.Pixels.size(); i += 4) {
    img.Pixels[i] = 10, img.Pixels[i + 1] = 20, img.Pixels[i + 2] = 30, img.Pixels[i + 3] = 255;
  }
  auto face = detectorInput("face", img);
  ASSERT_EQ(face.size(), 3u * 640 * 640);
  EXPECT_FLOAT_EQ(face[0], 30);
  EXPECT_FLOAT_EQ(face[640 * 640], 20);
  // The last pixel of the first row in the third plane, which holds red; the picture must reach
  // the right edge without padding.
  EXPECT_FLOAT_EQ(face[2 * 640 * 640 + 639], 10);
  auto animal = detectorInput("animal", img);
  ASSERT_EQ(animal.size(), 3u * 416 * 416);
  // Animal input is shifted and scaled per channel, whereas face input keeps the raw 0 to 255
  // values.
  EXPECT_FLOAT_EQ(animal[0], (30 - 103.53f) / 57.375f);
}

media::Image photo(const std::string& name) {
  return media::Decode(testing::readFile(testing::sharedDir() + "/photos/" + name), name).Image;
}

struct Found {
  std::string photo, kind;
  double threshold;
  std::vector<std::string> names;
  double score;
  std::array<double, 4> pixels;  // left, top, width, height
};

TEST(Detector, FindsTheFiguresOfTheSharedPhotos) {
  // The cat scores about 0.445, so it is found at threshold 0.4 and missed at 0.5.
  Found cases[] = {
      {"astronaut.png", "face", 0.5, {"face"}, 0.94, {178, 63, 92, 112}},
      {"camera.png", "face", 0.5, {"face"}, 0.87, {198, 111, 60, 87}},
      {"chelsea.png", "animal", 0.4, {"cat"}, 0.445, {53, 60, 340, 232}},
      {"chelsea.png", "animal", 0.5, {}, 0, {}},
  };
  std::map<std::string, std::unique_ptr<Detector>> detectors;
  detectors["face"] = OpenDetector("face", kFace, kLibrary);
  detectors["animal"] = OpenDetector("animal", kAnimal, kLibrary);
  for (const auto& c : cases) {
    media::Image img = photo(c.photo);
    auto found = detectors[c.kind]->Run(common::Context(), img, c.threshold);
    std::vector<std::string> names;
    for (const auto& d : found) names.push_back(d.Name);
    EXPECT_EQ(names, c.names) << c.photo;
    // found[0] does not exist when nothing was detected; a wrong count has already been reported
    // by the names check.
    if (found.empty() || c.names.empty()) continue;
    const auto& d = found[0];
    EXPECT_NEAR(d.Score, c.score, 0.01) << c.photo;
    // Boxes are fractions of the picture, so x and width scale by its width, y and height by its
    // height.
    double px[4] = {d.Box[0] * img.Width, d.Box[1] * img.Height, d.Box[2] * img.Width, d.Box[3] * img.Height};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(px[k], c.pixels[k], 3) << c.photo << " " << k;
  }
  media::Image black(300, 200);
  // Sets only the alpha bytes, at 3, 7, 11 and so on, which makes the picture opaque.
  for (size_t i = 3; i < black.Pixels.size(); i += 4) black.Pixels[i] = 255;
  EXPECT_TRUE(detectors["face"]->Run(common::Context(), black, 0.5).empty());
  EXPECT_TRUE(detectors["animal"]->Run(common::Context(), black, 0.5).empty());

  // The stop is requested before the run starts. The same picture gave an empty list above, so
  // cancellation has to show as an exception, not as no detections.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(detectors["face"]->Run(common::Context(stop.get_token()), black, 0.5), common::Cancelled);
}

}  // namespace
}  // namespace ondalux::vision
