#pragma once
// Preview of an image that may still be being decoded.

#include <cstdint>
#include <string>

#include "media/image.h"

namespace ondalux::media {

class RowGate;

/// Preview(IMAGE, SIDE), byte for byte. With READY, IMAGE is still being written: rows are
/// read only once READY says they are complete, so the rendition is made alongside the decode.
/// Same errors as Preview, and READY's error when its writer fails.
std::string renderPreview(const Image& image, uint32_t side, const RowGate* ready);

}  // namespace ondalux::media
