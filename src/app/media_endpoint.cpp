#include "app/media_endpoint.h"

#include "app/library.h"
#include "library/original.h"
#include "media/media.h"

namespace ondalux::app {

std::string thumbBytes(Library& lib, const std::string& id) {
  try {
    return lib.store().Thumbnail(common::Context(), id);
  } catch (const common::NoRows&) {
    return "";
  }
}

std::string previewBytes(Library& lib, const std::string& id) {
  try {
    catalog::Photo photo = lib.store().GetPhoto(common::Context(), id);
    media::Decoded image = library::Original(common::Context(), photo, media::kPreviewSide);
    std::string jpeg = media::Preview(image.Image, media::kPreviewSide);
    if (!jpeg.empty()) return jpeg;
  } catch (const std::exception&) {
    // A changed, moved or undecodable original falls back to the stored thumbnail.
  }
  return thumbBytes(lib, id);
}

}  // namespace ondalux::app
