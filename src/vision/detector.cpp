/*
 * Turns a photo into labelled, scored boxes with one of two ONNX networks, chosen by the kind
 * string. OpenDetector hashes the model file, then starts the runtime, then opens a session; Run
 * resizes the photo, runs the network, decodes the raw tensors and thins out overlapping boxes.
 * The decoders find tensors by position only, so the output names listed in OpenDetector, the
 * output count in Run and the indexes in the decoders must change together. Cells of each output
 * are stored row by row, one square grid per stride.
 */
#include "vision/detector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/util.h"
#include "media/resample.h"
#include "vision/encoder.h"
#include "vision/ort.h"

namespace ondalux::vision {

using common::Error;

namespace {

// Compared as text with Sha256::hex(), so the digests must keep its letter case.
constexpr const char* kFaceDigest = "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4";
constexpr const char* kAnimalDigest = "4b82da9944b88577175ee23a459dce2e26e6e4be573def65b1055dc2d9720186";
constexpr size_t kDigestLimit = 16u << 20;
// Pixels per grid cell. Both input sides divide evenly: 640 gives grids of 80, 40 and 20 cells a
// side, 416 gives 52, 26 and 13.
constexpr int kStrides[3] = {8, 16, 32};
constexpr int kClasses = 80;
constexpr int kBins = 8;
// Positions among the 80 class scores of a cell.
constexpr int kCat = 15;
constexpr int kDog = 16;

const char* pinnedDigest(const std::string& kind) {
  if (kind == "face") return kFaceDigest;
  if (kind == "animal") return kAnimalDigest;
  return nullptr;
}

// Every kind other than "face" gets 416, so an unknown kind has to be refused earlier, as
// CheckDetector does for OpenDetector.
int inputSide(const std::string& kind) { return kind == "face" ? static_cast<int>(kDetectorSide) : 416; }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Edges clamped into the image before the size is taken, so every box lies inside it.
std::array<double, 4> edges(double left, double top, double right, double bottom) {
  // Clamping edges rather than sizes keeps the visible part right: left -0.1 and right 0.3 give x
  // 0 and width 0.3, not 0.4.
  left = clamp01(left), top = clamp01(top), right = clamp01(right), bottom = clamp01(bottom);
  return {left, top, right - left, bottom - top};
}

// Intersection over union. Negative sides are raised to 0, or two boxes apart on both axes would
// get a positive area. Boxes 0.4 square, shifted by 0.2 on one axis, share 0.08 of 0.24, about
// 0.33, which is just under kDetectionOverlap. The 1e-12 floor makes two empty boxes give 0
// instead of 0/0.
double iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  double w = std::max(0.0, std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]));
  double h = std::max(0.0, std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]));
  double inter = w * h;
  double uni = a[2] * a[3] + b[2] * b[3] - inter;
  return inter / std::max(uni, 1e-12);
}

// Expects the nine outputs grouped by meaning, then by stride: 0 to 2 class, 3 to 5 objectness, 6
// to 8 boxes.
void decodeFaces(int side, const std::vector<std::span<const float>>& out, double threshold,
                 std::vector<Detection>& found) {
  if (out.size() != 9) throw Error(kWrongYuNetShape);
  for (int i = 0; i < 3; ++i) {
    int s = kStrides[i];
    size_t u = static_cast<size_t>(side / s), n = u * u;
    auto cls = out[i], obj = out[i + 3], bbox = out[i + 6];
    // The loop below indexes without checks, so the sizes have to be settled here.
    if (cls.size() != n || obj.size() != n || bbox.size() != 4 * n) throw Error(kWrongYuNetShape);
    for (size_t j = 0; j < n; ++j) {
      float c = std::clamp(cls[j], 0.0f, 1.0f), o = std::clamp(obj[j], 0.0f, 1.0f);
      // Geometric mean of the two confidences: 0.9 and 0.4 give 0.6.
      double score = std::sqrt(static_cast<double>(c * o));
      // Written as a negation so that a NaN score is dropped too.
      if (!(score >= threshold)) continue;
      double row = static_cast<double>(j / u), col = static_cast<double>(j % u);
      const float* b = &bbox[4 * j];
      // Centres are offsets in cells from the cell's corner and sizes are logarithms of cells. At
      // stride 8, column 5, an offset of 0.5 gives cx 44 and a log size of 0 gives width 8, so the
      // left edge is 40, or 0.0625 of 640.
      double cx = (b[0] + col) * s, cy = (b[1] + row) * s;
      double w = std::exp(static_cast<double>(b[2])) * s, h = std::exp(static_cast<double>(b[3])) * s;
      double x = cx - w / 2, y = cy - h / 2;
      found.push_back({"face", score, edges(x / side, y / side, (x + w) / side, (y + h) / side)});
    }
  }
}

// Expects outputs 0 to 2 to hold 80 class scores per cell and outputs 3 to 5 to hold 8 bins for
// each of the four box edges, both in stride order.
void decodeAnimals(int side, const std::vector<std::span<const float>>& out, double threshold,
                   std::vector<Detection>& found) {
  if (out.size() != 6) throw Error(kWrongNanoDetShape);
  for (int i = 0; i < 3; ++i) {
    int s = kStrides[i];
    size_t u = static_cast<size_t>(side / s), n = u * u;
    auto cls = out[i], box = out[i + 3];
    if (cls.size() != kClasses * n || box.size() != 4 * kBins * n) throw Error(kWrongNanoDetShape);
    for (size_t j = 0; j < n; ++j) {
      const float* scores = &cls[kClasses * j];
      int k = 0;
      for (int c = 1; c < kClasses; ++c)
        if (scores[c] > scores[k]) k = c;
      double score = scores[k];
      // Only the best class of a cell counts: a cat score above the threshold is ignored where
      // another class scores higher.
      if (!(score >= threshold) || (k != kCat && k != kDog)) continue;
      double row = static_cast<double>(j / u), col = static_cast<double>(j % u);
      // Cell centre in pixel-centre coordinates: column 5 at stride 8 gives 43.5.
      double cx = (col + 0.5) * s - 0.5, cy = (row + 0.5) * s - 0.5;
      double d[4];
      // Distances from the centre to the left, top, right and bottom edges, in that order. An
      // expected value of 2 bins at stride 8 is 16 pixels; the largest reach is 7 bins, 224 pixels
      // at stride 32.
      for (int e = 0; e < 4; ++e) d[e] = distribution(box.subspan(4 * kBins * j + kBins * e, kBins)) * s;
      double x1 = cx - d[0], y1 = cy - d[1], w = d[0] + d[2], h = d[1] + d[3];
      found.push_back(
          {k == kDog ? "dog" : "cat", score, edges(x1 / side, y1 / side, (x1 + w) / side, (y1 + h) / side)});
    }
  }
}

}  // namespace

std::string detectorFile(const std::string& kind) {
  if (kind == "face") return "yunet";
  if (kind == "animal") return "nanodet";
  return "";
}

void CheckDetector(const std::string& kind, const std::string& path) {
  const char* pinned = pinnedDigest(kind);
  if (!pinned) throw DetectorUnavailable(kUnknownDetector);
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer.
  common::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw DetectorUnavailable(common::osError("open", path, errno));
  common::Sha256 sha;
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  while (total < kDigestLimit) {
    // Short reads are fine; the cap keeps the total from passing kDigestLimit.
    ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), kDigestLimit - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw DetectorUnavailable(common::osError("read", path, errno));
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  if (sha.hex() != pinned) throw DetectorUnavailable(kDetectorMismatch);
}

double distribution(std::span<const float> bins) {
  // Subtracting the maximum keeps exp from overflowing and cancels out in the quotient. Eight
  // equal bins give 28 / 8 = 3.5. The span must not be empty, since the maximum is dereferenced.
  double m = *std::max_element(bins.begin(), bins.end());
  double sum = 0, weighted = 0;
  for (size_t k = 0; k < bins.size(); ++k) {
    double e = std::exp(static_cast<double>(bins[k]) - m);
    sum += e;
    weighted += static_cast<double>(k) * e;
  }
  return weighted / sum;
}

std::vector<Detection> suppress(std::vector<Detection> candidates, double limit) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Detection& a, const Detection& b) { return a.Score > b.Score; });
  std::vector<Detection> kept;
  // Candidates are compared with accepted boxes only, so one that overlaps nothing but a dropped
  // box survives. A cat never suppresses a dog, and an overlap of exactly the limit is allowed.
  for (auto& c : candidates) {
    bool overlapped = std::any_of(kept.begin(), kept.end(),
                                  [&](const Detection& k) { return k.Name == c.Name && iou(k.Box, c.Box) > limit; });
    if (overlapped) continue;
    kept.push_back(std::move(c));
    // The order is by falling score, so what is left out scores no higher than what is kept.
    if (kept.size() == kMaxDetections) break;
  }
  return kept;
}

std::vector<Detection> decode(const std::string& kind, int side, const std::vector<std::span<const float>>& outputs,
                              double threshold) {
  std::vector<Detection> found;
  if (kind == "face") decodeFaces(side, outputs, threshold, found);
  else decodeAnimals(side, outputs, threshold, found);
  return found;
}

std::vector<float> detectorInput(const std::string& kind, const media::Image& image) {
  const uint32_t side = static_cast<uint32_t>(inputSide(kind));
  media::Image small = media::Resize(image, side, side, media::Kernel::Lanczos3, media::Alpha::Straight);
  static constexpr float kFaceMean[3] = {0, 0, 0}, kFaceStd[3] = {1, 1, 1};
  // In blue, green, red order, like the planes. Faces keep their raw 0 to 255 values.
  static constexpr float kAnimalMean[3] = {103.53f, 116.28f, 123.675f}, kAnimalStd[3] = {57.375f, 57.12f, 58.395f};
  const float* mean = kind == "face" ? kFaceMean : kAnimalMean;
  const float* stdev = kind == "face" ? kFaceStd : kAnimalStd;
  const size_t plane = static_cast<size_t>(side) * side;
  std::vector<float> out(3 * plane);
  const uint8_t* px = small.Pixels.data();
  for (size_t i = 0; i < plane; ++i) {
    // Planes in blue, green, red order; pixels are RGBA.
    for (int c = 0; c < 3; ++c) out[c * plane + i] = (static_cast<float>(px[4 * i + 2 - c]) - mean[c]) / stdev[c];
  }
  return out;
}

// Defined here so that the header needs no ONNX Runtime types; this is also why the destructor is
// defined in this file, where the type is complete.
struct Detector::Session {
  std::unique_ptr<ort::Session> session;
  ort::RunOptions options;
};

Detector::Detector(std::string kind, std::unique_ptr<Session> session)
    : kind_(std::move(kind)), session_(std::move(session)) {}

Detector::~Detector() { Close(); }

void Detector::Close() { session_.reset(); }

std::vector<Detection> Detector::Run(const common::Context& ctx, const media::Image& image, double threshold) {
  ctx.check();
  if (!session_) throw Error("detector is closed");
  const int side = inputSide(kind_);
  std::vector<float> input = detectorInput(kind_, image);
  const int64_t shape[4] = {1, 3, side, side};
  std::vector<ort::Value> inputs;
  inputs.push_back(ort::Value::tensor(input, shape));
  // One empty slot for each output name that OpenDetector requested.
  std::vector<ort::Value> outputs(kind_ == "face" ? 9 : 6);
  ort::runCancellable(ctx, *session_->session, session_->options, inputs, outputs);
  std::vector<std::span<const float>> flat;
  for (const auto& v : outputs) {
    bool isFloat = false;
    try {
      isFloat = v && v.elementType() == static_cast<int>(ort::ElementType::Float);
    } catch (const Error&) {
      // A sequence or map is no tensor at all.
    }
    if (!isFloat) throw Error(kUnexpectedDetectorOutput);
    // The spans do not own their floats, so the output values must stay alive until decoding is
    // done.
    flat.push_back(v.floats());
  }
  std::vector<Detection> kept = suppress(decode(kind_, side, flat, threshold), kDetectionOverlap);
  // A cancellation that arrives during decoding ends in the context's error, not in a result.
  ctx.check();
  return kept;
}

std::unique_ptr<Detector> OpenDetector(const std::string& kind, const std::string& path, const std::string& runtime) {
  // Comes first so that an unknown kind or a wrong file fails before the runtime is started.
  CheckDetector(kind, path);
  initializeRuntime(runtime);
  std::string input;
  std::vector<std::string> outputs;
  if (kind == "face") {
    input = "input";
    // Yields cls_8, cls_16, cls_32, then obj_ and bbox_ likewise, the order decodeFaces reads.
    for (const char* prefix : {"cls", "obj", "bbox"})
      for (int s : kStrides) outputs.push_back(std::string(prefix) + "_" + std::to_string(s));
  } else {
    input = "input.1";
    // Three class outputs, then three box outputs, each by rising stride, as decodeAnimals reads
    // them.
    outputs = {"792", "814", "836", "795", "817", "839"};
  }
  auto session = std::make_unique<Detector::Session>();
  {
    ort::SessionOptions options;
    options.setIntraOpThreads(encoderThreads());
    options.stopSpinning();
    session->session = std::make_unique<ort::Session>(path, options, std::vector<std::string>{input}, outputs);
  }
  // The constructor is private, which std::make_unique could not reach; this function is a friend.
  return std::unique_ptr<Detector>(new Detector(kind, std::move(session)));
}

}  // namespace ondalux::vision
