#pragma once
// Categories turned into rules that photo embeddings are compared with.

#include <vector>

#include "catalog/categories.h"
#include "catalog/store.h"
#include "common/context.h"
#include "vision/encoder.h"
#include "vision/vector.h"

namespace ondalux::library {

inline constexpr const char* kEnterDescription = "enter a description of at most 2048 bytes";

/// The rule of CATEGORY in ENCODER's space: its description and, for a saved category, its stored
/// example images, each made unit length and then mixed with equal weight. The limit is the
/// category's cutoff for the encoder's model family. Throws kEnterDescription for a blank or too
/// long description, the encoder's and the decoder's errors, and Mix's.
vision::Rule Rule(const common::Context& ctx, catalog::Store& store, vision::Encoder& encoder,
                  const catalog::Category& category);

/// One rule per category, in display order. The first failure is thrown as "NAME: message".
std::vector<vision::Rule> LoadRules(const common::Context& ctx, catalog::Store& store, vision::Encoder& encoder);

}  // namespace ondalux::library
