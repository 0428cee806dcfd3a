#pragma once
// The reads of the desktop search service: short, bounded by the caller's deadline even inside a
// statement or while the writer holds the file, on a read-only connection.

#include <string>
#include <vector>

#include "catalog/part.h"
#include "catalog/photos.h"

namespace ondalux::catalog {

inline constexpr const char* kNewerCatalog = "this library requires a newer Ondalux build";

class DesktopSearchStore : protected StorePart {
public:
  /// Throws kNewerCatalog when a newer build made the catalog, or the error of reading it.
  void CheckReadable(const Context& ctx);
  /// The setting under KEY as Get reads it, given up when CTX's deadline passes.
  std::string BoundedSetting(const Context& ctx, const std::string& key);
  /// The first LIMIT photos whose file name contains TEXT (ASCII letters without case), in the
  /// default page order (newest first), without counting the rest.
  std::vector<Photo> NameMatches(const Context& ctx, const std::string& text, int limit);
  /// The photos with these ids, each id in the answer once; unknown ids are left out.
  std::vector<Photo> PhotosNamed(const Context& ctx, const std::vector<std::string>& ids);

  /// Gives back the memory the connection's page cache holds; an idle reader needs none.
  void ReleaseMemory();

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
