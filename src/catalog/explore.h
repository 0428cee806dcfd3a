#pragma once
// What the terrain and the photo map read of every photo: the few facts they draw, without the
// rest of the record.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/part.h"

namespace ondalux::catalog {

/// One photo as the explore views see it. Metadata is the stored camera metadata JSON text.
struct PhotoFacts {
  std::string ID;
  std::string Name;
  std::string Category;      // category id, empty when none
  std::string CategoryName;  // empty when none
  std::string Metadata;
};

class ExploreStore : protected StorePart {
public:
  /// Every photo of the catalog, whatever its status, in storage order (a sequential read; an
  /// order by id would look every row up through the id index).
  std::vector<catalog::PhotoFacts> PhotoFacts(const Context& ctx);

  /// Calls EACH with the stored metadata JSON text of every photo, in the same order as
  /// PhotoFacts, reading that one column: what the terrain needs, without a copy or a record per
  /// photo. The text is valid only during the call; EACH runs with the catalog held, so it must
  /// not use the store.
  void PhotoMetadata(const Context& ctx, const std::function<void(std::string_view)>& each);

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
