#pragma once
// What the service tests share: operations called by name, jobs waited to their end, packs and
// photo folders imported through the scripted dialogs, and photos of one colour.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "fixture.h"
#include "library/fixtures.h"

namespace ondalux::testing {

/// The model packs generated for the tests at build time.
inline const std::string kPacks = std::string(ONDALUX_BINARY_DIR) + "/test-packs";

/// JPEG bytes of a W x H picture of one colour: the generated colour packs embed it by that colour.
inline std::string solidJpeg(unsigned char r, unsigned char g, unsigned char b, int w = 48, int h = 32,
                             int quality = 95) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  return rgbJpeg(rgb, w, h, quality);
}

/// Waits until DONE holds, checking every few milliseconds; false once PATIENCE has passed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration patience = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Helpers over the Library of a test's LibraryFixture. The fixture stays a member of the test so
/// that the test decides what outlives it.
class ServiceCalls {
public:
  using Json = nlohmann::ordered_json;

  virtual ~ServiceCalls() = default;
  virtual LibraryFixture& fixture() = 0;

  Json call(const std::string& name, Json args = Json::array()) {
    return fixture().lib.operations().call(common::Context(), name, args);
  }

  /// The message the operation fails with, or NONE when it succeeds.
  std::string callError(const std::string& name, Json args = Json::array(), const std::string& none = "(no error)") {
    try {
      call(name, std::move(args));
    } catch (const std::exception& e) {
      return e.what();
    }
    return none;
  }

  /// The final record of the job JOB names (an operation's result or a job id).
  catalog::Job wait(const Json& job) {
    auto& f = fixture();
    return finished(f.lib.jobRunner(), f.lib.store(), job.at("id").get<std::string>());
  }

  /// Installs the pack ARCHIVE through the import dialog and waits for the job.
  catalog::Job installArchive(const std::string& archive) {
    fixture().dialogs.answers.push_back({archive});
    return wait(call("ImportModel"));
  }

  /// Imports (and with a model, indexes) FOLDER and waits for the job.
  catalog::Job importFolder(const std::string& folder) { return wait(Json(app::importPaths(fixture().lib, {folder}))); }

  std::map<std::string, catalog::Photo> photosByName() {
    std::map<std::string, catalog::Photo> out;
    for (auto& p : fixture().lib.store().Selection(common::Context(), catalog::Filter{})) out[p.Name] = p;
    return out;
  }

  /// Replaces the categories with one per colour word, each with CUTOFF; their ids by name.
  std::map<std::string, std::string> colourCategories(const std::vector<std::string>& colours, double cutoff = 2.0) {
    common::Context ctx;
    auto& store = fixture().lib.store();
    for (const auto& c : store.Categories(ctx)) store.DeleteCategory(ctx, c.ID);
    std::map<std::string, std::string> ids;
    for (const auto& colour : colours) {
      catalog::Category c;
      c.Name = colour;
      c.Query = "a photo of something " + colour;
      c.CLIP = c.SigLIP = cutoff;
      ids[colour] = store.SaveCategory(ctx, c);
    }
    return ids;
  }
};

}  // namespace ondalux::testing
