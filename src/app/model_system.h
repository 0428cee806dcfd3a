#pragma once
// What the model code uses of the machine.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "vision/download.h"
#include "vision/signing.h"

namespace ondalux::app {

/// Where model packs come from and what the model code uses of the machine; the defaults are
/// the build's and the system's, and tests substitute parts before start-up.
struct ModelSystem {
  std::vector<uint8_t> Key = vision::PackKey();  // the built-in pack key; empty: none (Settings may add keys)
  std::string Runtime;                           // ONNX Runtime library; empty: the one beside the program
  std::string Host = vision::DownloadHost();     // the model download server; empty: no downloads
  std::map<std::string, vision::DownloadSpec> Releases = vision::Releases();  // model id -> entry
  vision::HttpsClient* Https = &vision::systemHttps();                        // trusts the system's certificates
  const vision::FreeSpace* Space = &vision::systemFreeSpace();
  /// The service's clock: the catalog, the runner and the features read every time from it.
  const common::Clock* Clock = &common::systemClock();
  /// The OCR program's absolute path, empty for none; unset: the one found on the search path.
  std::function<std::string()> OCR;
  std::string Demo;  // the demo pack archive of development builds; empty: the one beside the program
};

}  // namespace ondalux::app
