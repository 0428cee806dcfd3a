#pragma once
// What the terrain and the photo map read of every photo: the few facts they draw, without the
// rest of the record.

#include <string>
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

protected:
  using StorePart::StorePart;
};

}  // namespace ondalux::catalog
