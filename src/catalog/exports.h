#pragma once
// The export folders the program has created: their contents are never imported.

#include <string>
#include <vector>

#include "catalog/part.h"

namespace ondalux::catalog {

class ExportStore : protected StorePart {
public:
  /// Records PATH as an export folder; a path already recorded is left as it is.
  void RegisterExport(const Context& ctx, const std::string& path);
  /// Every export folder ever recorded, in byte order.
  std::vector<std::string> ExportPaths(const Context& ctx);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
