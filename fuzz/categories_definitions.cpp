// Feeds arbitrary bytes to the category definitions reader under both distance flags. Every
// input must either parse into categories that pass the same checks a save applies, or fail
// with a common::Error; anything else (a crash, another exception) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "catalog/definitions.h"
#include "catalog/names.h"
#include "common/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool siglip : {false, true}) {
    try {
      auto cats = ondalux::catalog::parseDefinitions(text, siglip);
      std::set<std::string> keys;
      for (const auto& c : cats) {
        if (!ondalux::catalog::validCategory(c) || !keys.insert(ondalux::catalog::nameKey(c.Name)).second) std::abort();
      }
      // What was read must survive a write and a second read unchanged.
      auto again = ondalux::catalog::parseDefinitions(ondalux::catalog::writeDefinitions(cats, siglip), siglip);
      if (again.size() != cats.size()) std::abort();
      for (size_t i = 0; i < cats.size(); ++i) {
        if (again[i].Name != cats[i].Name || again[i].Query != cats[i].Query) std::abort();
        if (siglip ? again[i].SigLIP != cats[i].SigLIP : again[i].CLIP != cats[i].CLIP) std::abort();
      }
    } catch (const ondalux::common::Error&) {
    }
  }
  return 0;
}
