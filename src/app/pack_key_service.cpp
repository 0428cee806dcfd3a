// The publisher keys the user trusts besides the build's own: kept in the catalog as a JSON list
// of base64 texts, listed, added and removed from Settings.

#include <algorithm>
#include <optional>

#include "app/library.h"
#include "app/model_system.h"
#include "app/services.h"
#include "catalog/settings.h"
#include "common/base64.h"
#include "common/error.h"
#include "common/util.h"
#include "library/runner.h"
#include "vision/signing.h"

namespace ondalux::app {

namespace {

using common::Context;
using common::Error;

constexpr const char* kSetting = "pack-keys";
constexpr const char* kInvalidKey = "invalid publisher key";
constexpr const char* kBuiltInKey = "the built-in publisher key cannot be removed";

// The 32 key bytes TEXT encodes (white space around it ignored), or nothing.
std::optional<std::vector<uint8_t>> keyOf(std::string_view text) {
  auto bytes = common::decodeBase64(common::trimSpace(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

void storeKeys(Library& lib, const Context& ctx, const std::vector<std::string>& keys) {
  lib.settings().Set(ctx, kSetting, Json(keys).dump());
}

void addPackKey(Library& lib, const Context& ctx, const std::string& text) {
  auto key = keyOf(text);
  if (!key) throw Error(kInvalidKey);
  lib.jobRunner().Idle([&] {
    // The build's key is trusted already and never listed.
    if (*key == lib.models().Key) return;
    std::vector<std::string> keys = listedPackKeys(lib, ctx);
    if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return keyOf(k) == key; })) return;
    // Stored in the encoder's own spelling, so that one key never appears under two texts.
    keys.push_back(common::encodeBase64(std::string_view(reinterpret_cast<const char*>(key->data()), key->size())));
    storeKeys(lib, ctx, keys);
  });
}

void removePackKey(Library& lib, const Context& ctx, const std::string& text) {
  auto key = keyOf(text);
  if (key && *key == lib.models().Key) throw Error(kBuiltInKey);
  lib.jobRunner().Idle([&] {
    std::vector<std::string> keys = listedPackKeys(lib, ctx);
    // A listed text that is no key at all can still be removed by its exact text.
    auto gone = std::remove_if(keys.begin(), keys.end(), [&](const std::string& k) {
      return common::trimSpace(k) == common::trimSpace(text) || (key && keyOf(k) == key);
    });
    if (gone == keys.end()) return;
    keys.erase(gone, keys.end());
    storeKeys(lib, ctx, keys);
  });
}

}  // namespace

std::vector<std::string> listedPackKeys(Library& lib, const Context& ctx) {
  std::string stored = lib.settings().Get(ctx, kSetting);
  if (stored.empty()) return {};
  try {
    Json list = Json::parse(stored);
    if (!list.is_array()) throw Error("not a list of key texts");
    return list.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    throw Error(common::wrapMessage("publisher keys", e.what()));
  }
}

vision::TrustedKeys trustedKeys(Library& lib, const Context& ctx) {
  vision::TrustedKeys keys(lib.models().Key);
  for (const auto& text : listedPackKeys(lib, ctx))
    if (auto key = keyOf(text)) keys.Keys.push_back(std::move(*key));
  return keys;
}

void registerPackKeyOperations(Library& lib, OperationTable& ops) {
  ops.add("PackKeys", [&lib](const Context& ctx, const Json&) { return Json(listedPackKeys(lib, ctx)); });
  ops.add("AddPackKey", [&lib](const Context& ctx, const Json& a) {
    addPackKey(lib, ctx, args::text(a, 0));
    return Json();
  });
  ops.add("RemovePackKey", [&lib](const Context& ctx, const Json& a) {
    removePackKey(lib, ctx, args::text(a, 0));
    return Json();
  });
}

}  // namespace ondalux::app
