#pragma once
// One pass over every stored vector of a space, read in batches of storage order while the
// previous batch is worked on, and the dot products such passes take.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "catalog/store.h"
#include "common/context.h"

namespace ondalux::library {

/// A batch of stored vectors decoded into one matrix, row by row.
struct VectorBatch {
  size_t Dimension = 0;
  std::vector<std::string> IDs;  // photo ids, when asked for
  std::vector<float> Data;       // Rows x Dimension
  std::vector<char> Usable;      // the blob held exactly Dimension floats
  size_t Rows = 0;

  std::span<const float> row(size_t i) const { return {Data.data() + i * Dimension, Dimension}; }
};

/// Calls WORK for each batch of the stored vectors of SPACE, in storage order; the next batch is
/// read meanwhile. Throws common::Cancelled and the catalog's errors.
void walkVectors(const common::Context& ctx, catalog::Store& store, const std::string& space, size_t dimension,
                 bool withIDs, const std::function<void(const VectorBatch&)>& work);

/// Returns E·V and E·E accumulated in double precision (eight partial sums each, so the result
/// does not depend on which instructions the processor offers).
std::pair<double, double> dotAndNorm(std::span<const float> e, std::span<const float> v);

/// Returns A·B accumulated in double precision exactly as vision::Dot does.
double dot(std::span<const float> a, std::span<const float> b);

}  // namespace ondalux::library
