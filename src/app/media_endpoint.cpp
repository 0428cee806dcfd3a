#include "app/media_endpoint.h"

#include <semaphore>

#include "app/library.h"
#include "catalog/store.h"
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
    return lib.store().Thumbnail(common::Context(), id);
  } catch (const common::NoRows&) {
    return "";
  }
}

std::string previewBytes(Library& lib, const std::string& id) {
  try {
    catalog::Photo photo = lib.store().GetPhoto(common::Context(), id);
    std::string jpeg;
    {
      PreviewTurn turn;
      media::Decoded image = library::Original(common::Context(), photo, media::kPreviewSide);
      jpeg = media::Preview(image.Image, media::kPreviewSide);
    }
    if (!jpeg.empty()) return jpeg;
  } catch (const std::exception&) {
    // A changed, moved or undecodable original falls back to the stored thumbnail.
  }
  return thumbBytes(lib, id);
}

}  // namespace ondalux::app
