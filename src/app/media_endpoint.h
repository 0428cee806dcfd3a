#pragma once
// The image bytes behind /media/thumb/ID, /media/preview/ID and /media/full/ID.

#include <cstdint>
#include <string>

namespace ondalux::app {

class Library;

/// The photo's stored thumbnail JPEG; empty when there is none. May throw; the endpoint
/// answers 404 for any failure.
std::string thumbBytes(Library& lib, const std::string& id);

/// A verified, upright JPEG rendition of the photo's file (longest side 1600 pixels), or the
/// stored thumbnail when the file cannot be read or has changed; empty when neither exists.
/// At most one preview per processor the program may run on is made at a time; further
/// requests wait.
std::string previewBytes(Library& lib, const std::string& id);

/// The longest side of the viewer's full-resolution rendition.
inline constexpr uint32_t kFullSide = 8192;

/// Like previewBytes, at the original's own size up to kFullSide pixels on the longer side:
/// what the viewer shows when zoomed in. Shares the previews' turns.
std::string fullBytes(Library& lib, const std::string& id);

}  // namespace ondalux::app
