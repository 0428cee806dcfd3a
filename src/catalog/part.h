#pragma once
// The common base of the Store's parts: each concept (photos, categories, jobs ...) declares its
// operations in its own header, and Store joins them over its one connection.

#include "common/context.h"

namespace ondalux::catalog {

using common::Context;

class Connection;  // catalog/sql.h

/// The version of the catalog's tables that this build writes and reads.
inline constexpr int kSchemaVersion = 5;

/// What every part's writer fails with when the row it must change is gone.
inline constexpr const char* kEntryGone = "entry no longer exists or limit reached";

class StorePart {
public:
  StorePart(const StorePart&) = delete;
  StorePart& operator=(const StorePart&) = delete;

protected:
  explicit StorePart(Connection& connection) : conn_(connection) {}
  ~StorePart() = default;

  Connection& conn_;
};

}  // namespace ondalux::catalog
