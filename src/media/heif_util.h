#pragma once
// A libheif context over bytes in memory, shared by the HEIF decoder and the Exif locator.

#include <string_view>

struct heif_context;
struct heif_image_handle;

namespace ondalux::media {

/// Registers libheif's codecs once per process.
void heifInitOnce();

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

private:
  heif_context* ctx_ = nullptr;
  heif_image_handle* primary_ = nullptr;
};

}  // namespace ondalux::media
