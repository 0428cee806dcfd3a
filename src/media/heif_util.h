#pragma once
// A libheif context over bytes in memory, shared by the HEIF decoder and the Exif locator.

#include <string_view>

#include "media/heif_api.h"

namespace ondalux::media {

/// Parses the container over BYTES (which must outlive it); primary() is null when the file is
/// not a readable HEIF container or has no image; without a primary item it is the first image.
class HeifContext {
public:
  explicit HeifContext(std::string_view bytes);
  ~HeifContext();
  HeifContext(const HeifContext&) = delete;
  HeifContext& operator=(const HeifContext&) = delete;

  heif_context* context() const { return ctx_; }
  heif_image_handle* primary() const { return primary_; }
  /// libheif's functions; not null whenever primary() is not.
  const HeifAPI* api() const { return api_; }

private:
  const HeifAPI* api_ = nullptr;
  heif_context* ctx_ = nullptr;
  heif_image_handle* primary_ = nullptr;
};

}  // namespace ondalux::media
