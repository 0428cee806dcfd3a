#pragma once
// The Store's raw database for the catalog's tests and benchmarks; the parts themselves never see
// the Store, only their connection.

#include <utility>

#include "catalog/sql.h"
#include "catalog/store.h"

namespace ondalux::catalog {

template <class F>
auto Store::withDB(F&& f) {
  return connection_->withDB(Context(), std::forward<F>(f));
}

template <class F>
auto Store::transaction(const Context& ctx, F&& f) {
  return connection_->transaction(ctx, std::forward<F>(f));
}

}  // namespace ondalux::catalog
