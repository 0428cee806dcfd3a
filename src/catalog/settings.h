#pragma once
// The key/value settings of the catalog.

#include <string>

#include "catalog/part.h"

namespace ondalux::catalog {

class SettingStore : protected StorePart {
public:
  /// The value stored under KEY; a missing key reads as empty text.
  std::string Get(const Context& ctx, const std::string& key);
  /// Stores VALUE under KEY, replacing any earlier value.
  void Set(const Context& ctx, const std::string& key, const std::string& value);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
