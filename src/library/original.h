#pragma once
// The full image of a catalogued photo, read only after proving it is still the same file.

#include <cstdint>

#include "catalog/photos.h"
#include "common/context.h"
#include "media/media.h"

namespace ondalux::library {

inline constexpr const char* kOriginalChanged = "original changed; rescan source";

/// Reads the photo's file, checks its SHA-256 against the recorded digest and decodes it
/// upright. With SIDE above 0 the decoder may work at a reduced scale fit for a rendition of at
/// most SIDE pixels. Throws media's read and decode errors, or "original changed; rescan source".
media::Decoded Original(const common::Context& ctx, const catalog::Photo& photo, uint32_t side = 0);

}  // namespace ondalux::library
