#pragma once
// The two pinned object detectors (faces; cats and dogs): checking a model file against its
// digest, one session per detector, one run per photo and the suppression of overlapping boxes.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "media/image.h"

namespace ondalux::vision {

inline constexpr const char* kUnknownDetector = "unknown detector";
inline constexpr const char* kDetectorMismatch = "detector does not match the pinned model";
inline constexpr const char* kUnexpectedDetectorOutput = "unexpected detector output";
inline constexpr const char* kWrongYuNetShape = "wrong YuNet tensor shape";
inline constexpr const char* kWrongNanoDetShape = "wrong NanoDet tensor shape";

/// The longest side of any detector's network input: a photo scaled to this or more loses
/// nothing any detector sees.
inline constexpr uint32_t kDetectorSide = 640;

/// Most detections one run returns.
inline constexpr size_t kMaxDetections = 50;
/// Boxes of one label overlapping more than this are one object.
inline constexpr double kDetectionOverlap = 0.35;

/// One found object. Box is x, y, width, height as fractions of the upright image, inside it.
struct Detection {
  std::string Name;
  double Score = 0;
  std::array<double, 4> Box{};
};

/// The model file name (without ".onnx") of KIND in the runtime folder: "yunet" or "nanodet";
/// empty for any other kind.
std::string detectorFile(const std::string& kind);

/// Why a detector file cannot be used: missing, unreadable, or not the pinned network.
class DetectorUnavailable : public common::Error {
public:
  using common::Error::Error;
};

/// Succeeds when KIND is "face" or "animal" and the file at PATH (its first 16 MiB) has that
/// kind's pinned SHA-256. Throws DetectorUnavailable: "unknown detector", the open or read
/// error, or kDetectorMismatch.
void CheckDetector(const std::string& kind, const std::string& path);

/// The expected value of the bins' softmax: a distance in bins, 0 to bins.size() - 1.
double distribution(std::span<const float> bins);

/// Non-maximum suppression: best first (stable on equal scores), dropping a candidate whose IoU
/// with an accepted one of the same name exceeds LIMIT, at most 50.
std::vector<Detection> suppress(std::vector<Detection> candidates, double limit);

/// Candidates from raw network outputs of KIND at input side SIDE, before suppression. OUTPUTS
/// are the flat tensors in the session's output order. Throws the shape messages.
std::vector<Detection> decode(const std::string& kind, int side, const std::vector<std::span<const float>>& outputs,
                              double threshold);

/// The network input of KIND for IMAGE: 3 planes (blue, green, red) of SIDE x SIDE floats.
std::vector<float> detectorInput(const std::string& kind, const media::Image& image);

/// An open detector session; one caller at a time.
class Detector {
public:
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  /// Objects of this detector's kind scoring at least THRESHOLD, best first, at most 50. Throws
  /// the context's error, the runtime's, kUnexpectedDetectorOutput or the shape messages.
  std::vector<Detection> Run(const common::Context& ctx, const media::Image& image, double threshold);
  /// Releases the session; later runs fail. Never throws.
  void Close();

  const std::string& kind() const { return kind_; }

private:
  friend std::unique_ptr<Detector> OpenDetector(const std::string&, const std::string&, const std::string&);
  struct Session;
  Detector(std::string kind, std::unique_ptr<Session> session);

  std::string kind_;
  std::unique_ptr<Session> session_;
};

/// Checks the file, starts ONNX Runtime from RUNTIME and opens a session with the encoder's
/// intra-op thread count (the usable processors, at most four), whose threads do not spin
/// while idle. Throws CheckDetector's errors, the runtime's start-up errors or its session error.
std::unique_ptr<Detector> OpenDetector(const std::string& kind, const std::string& path, const std::string& runtime);

}  // namespace ondalux::vision
