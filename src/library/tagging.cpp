/*
 * Tags photos from up to four sources: scene labels scored by the encoder, animal and face
 * detectors, and OCR text. Each source stores its tags under a revision derived from the options,
 * and a source whose stored revision still matches is skipped unless forced. Tagging one photo
 * runs the sources independently, so one failing does not stop the rest. The batch function walks
 * the ready photos in order, reading the next due one in the background while the current one is
 * tagged, and turns errors into job counts.
 */
#include "library/tagging.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/parallel.h"
#include "common/text.h"
#include "common/util.h"
#include "library/ocr.h"
#include "library/original.h"
#include "media/media.h"

namespace ondalux::library {

using common::Context;
using common::Error;
using json = nlohmann::ordered_json;

namespace {

bool threshold(double v) { return v >= 0.05 && v <= 1; }  // false for NaN

std::vector<std::string> labels() {
  std::vector<std::string> out;
  std::string_view all = kSceneLabels;
  for (size_t start = 0;;) {
    size_t comma = all.find(',', start);
    // For the last label comma is npos, and substr clamps the oversized length to the end of the
    // list.
    out.emplace_back(all.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

void TagOptions::Validate() const {
  for (double v : {Classification, Animal, Face, Text})
    if (!threshold(v)) throw Error(kBadTagThresholds);
  if (MaxLabels < 1 || MaxLabels > 30) throw Error(kBadMaxLabels);
}

void to_json(json& j, const TagOptions& o) {
  j = json{{"classification", o.Classification}, {"animal", o.Animal}, {"face", o.Face}, {"text", o.Text},
           {"maxLabels", o.MaxLabels},           {"auto", o.Auto}};
}

// Absent and null keys keep the value the options already hold. Fields are assigned one by one, so
// a bad key throws with the earlier ones already changed.
void from_json(const json& j, TagOptions& o) {
  if (!j.is_object()) throw Error("tag options must be an object");
  auto number = [&](const char* key, double& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (!it->is_number()) throw Error(std::string("tag option ") + key + " must be a number");
      out = it->get<double>();
    }
  };
  number("classification", o.Classification);
  number("animal", o.Animal);
  number("face", o.Face);
  number("text", o.Text);
  if (auto it = j.find("maxLabels"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw Error("tag option maxLabels must be an integer");
    o.MaxLabels = it->get<int64_t>();
  }
  if (auto it = j.find("auto"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Error("tag option auto must be true or false");
    o.Auto = it->get<bool>();
  }
}

// The text is also hashed by tagRevision, so reordering, renaming or adding a key makes every
// stored revision stale even when no setting changed.
std::string tagOptionsJSON(const TagOptions& o) {
  nlohmann::ordered_json j{
      {"classification", o.Classification}, {"animal", o.Animal}, {"face", o.Face}, {"text", o.Text},
      {"maxLabels", o.MaxLabels},           {"auto", o.Auto}};
  return j.dump();
}

std::string tagRevision(const TagOptions& options) { return common::sha256Hex("tag-v1" + tagOptionsJSON(options)); }

TagOptions loadTagOptions(const Context& ctx, catalog::SettingStore& settings, TagOptions* out) {
  TagOptions o;
  std::string stored = settings.Get(ctx, kTagSettingsKey);
  if (!stored.empty()) {
    try {
      from_json(json::parse(stored), o);
    } catch (const std::exception& e) {
      // Hands over what was read before the error: with a valid classification and a text value
      // for animal, the caller gets the stored classification and defaults for the rest, then the
      // exception.
      if (out) *out = o;
      throw Error(common::wrapMessage("tag options", common::withoutJSONPrefix(e.what())));
    }
  }
  if (out) *out = o;
  return o;
}

// Options are validated before the label prompts are encoded, which costs one text encoding per
// label. A detector that is unavailable counts as absent, while other errors from opening it
// propagate; at least one source must remain.
Tagger::Tagger(const Context& ctx, catalog::TagStore& tags, std::shared_ptr<vision::Encoder> encoder,
               const TagOptions& options, const TagProviders& providers)
    : e_(std::move(encoder)), opts_(options), processes_(providers.Processes), db_(tags) {
  opts_.Validate();
  ocr_ = providers.OCR;
  rev_ = tagRevision(opts_);
  if (e_) {
    for (const auto& label : labels())
      rules_.push_back(vision::Rule{"", label, vision::Unit(e_->Text(ctx, "a photo of " + label)), 0});
  }
  auto open = [&](const char* kind, const std::string& path) -> std::unique_ptr<vision::Detector> {
    if (path.empty()) return nullptr;
    try {
      return vision::OpenDetector(kind, path, providers.Runtime);
    } catch (const vision::DetectorUnavailable&) {
      return nullptr;  // a missing or foreign file: the source is absent
    }
  };
  animal_ = open("animal", providers.Animal);
  face_ = open("face", providers.Face);
  if (!e_ && !animal_ && !face_ && ocr_.empty()) throw Error(kNoTagProvider);
}

Tagger::~Tagger() { Close(); }

// Once the detectors are released, due and Tag treat both as absent sources.
void Tagger::Close() {
  face_.reset();
  animal_.reset();
}

std::vector<catalog::Tag> Tagger::sceneLabels(const Context& ctx, const media::Image& image) {
  std::vector<float> v = vision::Unit(e_->Image(ctx, image));
  std::vector<catalog::Tag> out;
  for (const auto& m : vision::Rank(v, rules_)) {
    // For unit vectors the squared distance is 2 - 2cos, so this recovers the cosine: a distance
    // of 1.2 gives 1 - 1.44 / 2 = 0.28. Leaving the loop at the first label under the threshold
    // relies on matches arriving nearest first.
    double similarity = 1 - m.Distance * m.Distance / 2;
    if (similarity < opts_.Classification || static_cast<int64_t>(out.size()) >= opts_.MaxLabels) break;
    out.push_back({m.Name, "classification", similarity, "", {}});
  }
  return out;
}

std::vector<catalog::Tag> Tagger::detections(const Context& ctx, vision::Detector& detector, const media::Image& image,
                                             double threshold) {
  std::vector<catalog::Tag> out;
  double sum = 0;
  for (const auto& d : detector.Run(ctx, image, threshold)) {
    if (!(d.Box[2] > 0 && d.Box[3] > 0)) continue;
    out.push_back({d.Name, detector.kind(), d.Score, "", {d.Box.begin(), d.Box.end()}});
    sum += d.Score;
  }
  // Adds one summary tag without a box, scored with the mean of the kept faces: scores 0.9 and 0.7
  // give "has 2 faces" at 0.8.
  if (detector.kind() == "face" && !out.empty()) {
    size_t n = out.size();
    std::string name = n == 1 ? "has face" : "has " + std::to_string(n) + " faces";
    out.push_back({name, "face", sum / static_cast<double>(n), "", {}});
  }
  return out;
}

// Must agree with the revision test inside Tag, since TagAll uses it to choose which photos to
// read ahead. Scene labels carry the encoder's space in their revision, so another encoder makes
// only them stale.
bool Tagger::due(const Context& ctx, bool force, const catalog::Photo& photo) {
  if (force) return true;
  if (e_ && db_.TagRevision(ctx, photo.ID, "classification") != rev_ + e_->Space()) return true;
  for (const char* source : {"animal", "face", "text"}) {
    bool present = std::string_view(source) == "animal" ? animal_ != nullptr
                   : std::string_view(source) == "face" ? face_ != nullptr
                                                        : !ocr_.empty();
    if (present && db_.TagRevision(ctx, photo.ID, source) != rev_) return true;
  }
  return false;
}

void Tagger::Tag(const Context& ctx, bool force, const catalog::Photo& photo) { Tag(ctx, force, photo, std::nullopt); }

void Tagger::Tag(const Context& ctx, bool force, const catalog::Photo& photo, std::optional<media::Image> image) {
  if (image) ++decodes_;
  // Reads the original on first use, so a photo whose sources are all current is never decoded. It
  // is called inside a step, so a read error counts as that source's failure and the next stale
  // source tries the read again.
  auto pixels = [&]() -> const media::Image& {
    if (!image) {
      ++decodes_;
      image = Original(ctx, photo).Image;
    }
    return *image;
  };
  // The detectors and OCR all work from one copy scaled once to what the largest of them takes,
  // instead of each scaling the full photo; scene labels keep the photo itself.
  std::optional<media::Image> copy;
  auto working = [&]() -> const media::Image& {
    const media::Image& full = pixels();
    if (std::max(full.Width, full.Height) <= kWorkingSide) return full;
    if (!copy) copy = media::WorkingCopy(full, kWorkingSide);
    return *copy;
  };
  std::vector<std::string> failures;
  auto step = [&](const std::string& source, const std::string& revision, auto&& input, auto&& compute) {
    try {
      if (!force && db_.TagRevision(ctx, photo.ID, source) == revision) return;
      // Tags are replaced only after the computation succeeds; a stale source that fails keeps its
      // old revision and so stays due for the next run.
      std::vector<catalog::Tag> tags = compute(input());
      db_.ReplaceTags(ctx, photo.ID, source, revision, tags);
    } catch (const common::Cancelled&) {
      // Cancellation must leave at once instead of joining the failures, or the remaining sources
      // would still be tried.
      throw;
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
  };
  if (e_)
    step("classification", rev_ + e_->Space(), pixels, [&](const media::Image& im) { return sceneLabels(ctx, im); });
  if (animal_)
    step("animal", rev_, working, [&](const media::Image& im) { return detections(ctx, *animal_, im, opts_.Animal); });
  if (face_)
    step("face", rev_, working, [&](const media::Image& im) { return detections(ctx, *face_, im, opts_.Face); });
  if (!ocr_.empty())
    step("text", rev_, working, [&](const media::Image& im) { return OCR(ctx, *processes_, ocr_, im, opts_.Text); });
  if (!failures.empty()) throw Error(common::joinMessages(failures));
}

void TagAll(const Context& ctx, Tagger& tagger, const std::vector<catalog::Photo>& photos, bool force,
            catalog::Job& job, const std::function<void()>& progress) {
  auto ready = [](const catalog::Photo& p) { return p.Status == catalog::photo_status::Ready; };
  job.Total = std::count_if(photos.begin(), photos.end(), ready);
  job.Detail = "Analyzing photos";
  progress();
  // The next due photo is read while this one is tagged; a failed read is left to Tag, which
  // reads again and reports the error as that photo's.
  auto prefetch = [&](size_t from) -> std::pair<size_t, std::future<std::optional<media::Image>>> {
    // Returns the index of the next due photo with its pending read, or the list's size and an
    // invalid future when none is left.
    for (size_t i = from; i < photos.size(); ++i) {
      if (!ready(photos[i]) || !tagger.due(ctx, force, photos[i])) continue;
      const catalog::Photo* p = &photos[i];
      return {i, common::alongside([&ctx, p]() -> std::optional<media::Image> {
                try {
                  return Original(ctx, *p).Image;
                } catch (const std::exception&) {
                  return std::nullopt;
                }
              })};
    }
    return {photos.size(), std::future<std::optional<media::Image>>()};
  };
  auto [nextIndex, next] = prefetch(0);
  for (size_t i = 0; i < photos.size(); ++i) {
    if (ctx.cancelled()) {
      // The pending read refers to ctx and to an element of photos, so it must end before this
      // function leaves.
      if (next.valid()) next.wait();
      ctx.check();
    }
    const catalog::Photo& p = photos[i];
    if (!ready(p)) continue;
    std::optional<media::Image> image;
    if (i == nextIndex && next.valid()) {
      image = next.get();
      // Starts the following read before tagging this photo. If only photos 0 and 2 are due, photo
      // 0 takes its image and the read of 2 begins; photo 1 reaches Tag without an image and needs
      // none.
      std::tie(nextIndex, next) = prefetch(i + 1);
    }
    try {
      tagger.Tag(ctx, force, p, std::move(image));
    } catch (const common::Cancelled&) {
      if (next.valid()) next.wait();
      throw;
    } catch (const std::exception& e) {
      ++job.Failed;
      job.Detail = p.Name + ": " + e.what();
    }
    // Failed photos count as processed too, so the count reaches Total when the loop finishes.
    ++job.Processed;
    progress();
  }
  // After failures, Detail keeps the message of the last photo that failed.
  if (job.Failed == 0) job.Detail = "Tags updated";
}

}  // namespace ondalux::library
