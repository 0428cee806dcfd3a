// Feeds arbitrary bytes to the library archive reader and holds it to what parsing the whole
// document into a tree says: a document that is not JSON, or has something after it, is refused;
// one that is not an object is refused; what is read is within every limit and survives a write
// and a second read unchanged. Anything else (a crash, another exception) is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/transfer.h"
#include "common/error.h"

using namespace ondalux::catalog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
  Transfer t;
  try {
    t = decodeTransfer(text);
  } catch (const ondalux::common::Error& e) {
    std::string why = e.what();
    // A document the tree accepts is never refused as malformed.
    if (!tree.is_discarded() && why.starts_with("[json.exception.parse_error")) std::abort();
    if (!tree.is_discarded() && !tree.is_object() && !why.starts_with("json: cannot read")) std::abort();
    return 0;
  }
  if (tree.is_discarded() || !tree.is_object()) std::abort();
  if (t.Schema != kTransferSchema || t.Photos.size() > kMaxArchivePhotos ||
      t.Categories.size() > kMaxArchiveCategories || t.Albums.size() > kMaxArchiveAlbums ||
      t.History.size() > kMaxArchiveHistory)
    std::abort();
  for (const auto& c : t.Categories)
    if (c.Images.size() > static_cast<size_t>(kMaxExamples) + 1) std::abort();
  for (const auto& a : t.Albums)
    for (size_t i = 0; i < a.Members.size(); ++i)
      if ((a.Members[i] >= t.Photos.size() && a.Members[i] != kNoArchivePhoto) ||
          (i > 0 && a.Members[i] <= a.Members[i - 1]))
        std::abort();
  // Members that name no entry are left out of a write; everything else reads back the same
  // (a cutoff too large for a double is written as null, which reads back as none).
  for (const auto& c : t.Categories)
    if (!std::isfinite(c.CLIP) || !std::isfinite(c.SigLIP)) return 0;
  std::string once = encodeTransfer(t);
  if (encodeTransfer(decodeTransfer(once)) != once) std::abort();
  return 0;
}
