#include "app/media_endpoint.h"

#include <semaphore>

#include "app/library.h"
#include "catalog/photos.h"
#include "common/util.h"
#include "library/original.h"
#include "media/media.h"

namespace ondalux::app {

namespace {

// A preview holds the photo's whole file and its full-size pixels while it is made: with many
// viewers at once that exhausts memory long before it saves time, so previews are made as many
// at a time as the program has processors, and the others wait their turn.
class PreviewTurn {
public:
  PreviewTurn() { turns().acquire(); }
  ~PreviewTurn() { turns().release(); }
  PreviewTurn(const PreviewTurn&) = delete;
  PreviewTurn& operator=(const PreviewTurn&) = delete;

private:
  static std::counting_semaphore<>& turns() {
    static std::counting_semaphore<> t(common::usableProcessors());
    return t;
  }
};

}  // namespace

std::string thumbBytes(Library& lib, const std::string& id) {
  try {
    return lib.photos().Thumbnail(common::Context(), id);
  } catch (const common::NoRows&) {
    return "";
  }
}

namespace {

// A verified, upright rendition of the photo's original of at most SIDE pixels on its longer
// side, or the stored thumbnail when the original cannot be read or has changed.
std::string renditionBytes(Library& lib, const std::string& id, uint32_t side) {
  try {
    catalog::Photo photo = lib.photos().GetPhoto(common::Context(), id);
    std::string jpeg;
    {
      PreviewTurn turn;
      media::Decoded image = library::Original(common::Context(), photo, side);
      jpeg = media::Preview(image.Image, side);
    }
    if (!jpeg.empty()) return jpeg;
  } catch (const std::exception&) {
    // A changed, moved or undecodable original falls back to the stored thumbnail.
  }
  return thumbBytes(lib, id);
}

}  // namespace

std::string previewBytes(Library& lib, const std::string& id) { return renditionBytes(lib, id, media::kPreviewSide); }

std::string fullBytes(Library& lib, const std::string& id) { return renditionBytes(lib, id, kFullSide); }

}  // namespace ondalux::app
