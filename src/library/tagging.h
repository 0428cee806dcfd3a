#pragma once
// Generated tags for photos: scene labels from the active model, faces, cats and dogs from the
// detectors and text from OCR, each skipped while the photo's revision for it is current.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/jobs.h"
#include "catalog/photos.h"
#include "catalog/settings.h"
#include "catalog/tags.h"
#include "common/context.h"
#include "common/process.h"
#include "library/ocr.h"
#include "vision/detector.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {

inline constexpr const char* kBadTagThresholds = "tag thresholds must be between 0.05 and 1";
inline constexpr const char* kBadMaxLabels = "choose 1 to 30 scene labels";
inline constexpr const char* kNoTagProvider = "install a tag provider or select a semantic model first";
inline constexpr const char* kTagSettingsKey = "tags";
/// The longer side of the working copy of a photo that the detectors and OCR read.
inline constexpr uint32_t kWorkingSide = std::max(kOCRSide, vision::kDetectorSide);

/// The fixed scene labels, in tie-breaking order.
inline constexpr const char* kSceneLabels =
    "mountains,beach,sunset,forest,snow,lake,ocean,desert,city skyline,street,building,interior,crowd,cats,dogs,"
    "flowers,trees,bicycle,car,food,water,portrait,baby,concert,screenshot,document,sign,music instrument,art,"
    "sports,airplane,train";

struct TagOptions {
  double Classification = 0.25;
  double Animal = 0.5;
  double Face = 0.5;
  double Text = 0.5;
  int64_t MaxLabels = 10;
  bool Auto = false;

  /// Throws kBadTagThresholds or kBadMaxLabels.
  void Validate() const;
};

void to_json(nlohmann::ordered_json& j, const TagOptions& o);
/// Reads the keys present over the current values; throws on a key of the wrong type.
void from_json(const nlohmann::ordered_json& j, TagOptions& o);

/// The compact JSON of OPTIONS with its keys in field order, as stored and hashed.
std::string tagOptionsJSON(const TagOptions& options);

/// The revision every source but scene labels records for OPTIONS (scene labels append the
/// model's space id).
std::string tagRevision(const TagOptions& options);

/// The stored options over the defaults; a decoding error is thrown after OUT got what decoded.
TagOptions loadTagOptions(const common::Context& ctx, catalog::SettingStore& settings, TagOptions* out = nullptr);

/// Where the tag providers are: empty paths leave that source out (a detector file that fails
/// its check does too).
struct TagProviders {
  std::string Runtime;  // ONNX Runtime library
  std::string Face;     // yunet.onnx
  std::string Animal;   // nanodet.onnx
  std::string OCR;      // the OCR program, absolute
  common::ProcessStarter* Processes = &common::systemProcesses();
};

/// One tagging pass with the providers of the moment it was made.
class Tagger {
public:
  /// Validates OPTIONS, embeds the scene labels with ENCODER (when given) and opens the detectors
  /// whose files pass their check. Throws the validation messages, embedding or open errors, or
  /// kNoTagProvider when nothing at all is available.
  Tagger(const common::Context& ctx, catalog::TagStore& tags, std::shared_ptr<vision::Encoder> encoder,
         const TagOptions& options, const TagProviders& providers);
  ~Tagger();
  Tagger(const Tagger&) = delete;
  Tagger& operator=(const Tagger&) = delete;

  /// Tags PHOTO with every source present whose revision is not current (all with FORCE),
  /// reading and decoding the photo at most once. Throws one error listing the failed sources'
  /// messages in source order, one per line; the sources that succeeded keep their tags.
  void Tag(const common::Context& ctx, bool force, const catalog::Photo& photo);
  /// Tag with the photo's upright image already read (IMAGE may be null: read it when needed).
  void Tag(const common::Context& ctx, bool force, const catalog::Photo& photo, std::optional<media::Image> image);
  /// Whether some source present would tag PHOTO now (always with FORCE).
  bool due(const common::Context& ctx, bool force, const catalog::Photo& photo);
  /// Closes the detectors. Never throws.
  void Close();

  /// How many times the photo files were read and decoded (for tests and the benchmark).
  int64_t decodes() const { return decodes_; }

private:
  std::vector<catalog::Tag> sceneLabels(const common::Context& ctx, const media::Image& image);
  std::vector<catalog::Tag> detections(const common::Context& ctx, vision::Detector& detector,
                                       const media::Image& image, double threshold);

  std::shared_ptr<vision::Encoder> e_;
  TagOptions opts_;
  std::string rev_;
  std::vector<vision::Rule> rules_;
  std::unique_ptr<vision::Detector> face_, animal_;
  std::string ocr_;
  common::ProcessStarter* processes_;
  catalog::TagStore& db_;
  int64_t decodes_ = 0;
};

/// The tagging pass over PHOTOS in order: the ready ones are tagged one at a time while the next
/// due photo is read and decoded beside it. Fills JOB's Total, Processed, Failed and Detail
/// and calls PROGRESS after each photo. Throws the cancellation error when CTX is cancelled.
void TagAll(const common::Context& ctx, Tagger& tagger, const std::vector<catalog::Photo>& photos, bool force,
            catalog::Job& job, const std::function<void()>& progress);

}  // namespace ondalux::library
