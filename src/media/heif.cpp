// HEIC/HEIF (and other ISO-base-media stills libheif reads) through libheif. libheif applies the
// container's rotation and mirroring itself, so the EXIF orientation must not be applied again.

#include <cstring>

#include "media/codecs.h"
#include "media/heif_util.h"
#include "media/late_library.h"

namespace ondalux::media {

const HeifAPI* heifAPI() {
  return lateLibrary<HeifAPI>("libheif.so.1", [](void* handle, HeifAPI& api) {
    bool ok = true;
    ONDALUX_HEIF_FUNCTIONS(ONDALUX_LATE_LOAD)
    if (ok) api.heif_init(nullptr);  // the codecs stay registered for the life of the process
    return ok;
  });
}

HeifContext::HeifContext(std::string_view bytes) {
  const HeifAPI* api = heifAPI();
  if (!api) return;
  ctx_ = api->heif_context_alloc();
  if (!ctx_) return;
  api_ = api;
  heif_error err = api->heif_context_read_from_memory_without_copy(ctx_, bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return;
  err = api->heif_context_get_primary_image_handle(ctx_, &primary_);
  if (err.code == heif_error_Ok) return;
  primary_ = nullptr;
  // Without a primary item, the first top-level image stands for the file.
  heif_item_id first = 0;
  if (api->heif_context_get_list_of_top_level_image_IDs(ctx_, &first, 1) == 1 &&
      api->heif_context_get_image_handle(ctx_, first, &primary_).code != heif_error_Ok) {
    primary_ = nullptr;
  }
}

HeifContext::~HeifContext() {
  if (primary_) api_->heif_image_handle_release(primary_);
  if (ctx_) api_->heif_context_free(ctx_);
}

namespace {

[[noreturn]] void invalid(std::string_view cause = {}) { invalidImage("HEIF", cause); }

struct HeifImage {
  const HeifAPI* api;
  heif_image* img = nullptr;
  ~HeifImage() {
    if (img) api->heif_image_release(img);
  }
};

class HEIFDecoder : public Decoder {
public:
  explicit HEIFDecoder(std::string_view bytes) : ctx_(bytes) {}

  bool appliesOrientation() const override { return true; }

  void header(uint32_t& width, uint32_t& height) override {
    heif_image_handle* h = ctx_.primary();
    if (!h) invalid("no readable image in the container");
    const int w = ctx_.api()->heif_image_handle_get_width(h);  // after rotation
    const int hh = ctx_.api()->heif_image_handle_get_height(h);
    if (w <= 0 || hh <= 0) invalid();
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(hh);
  }

  Image decode(uint32_t) override {
    heif_image_handle* h = ctx_.primary();
    const HeifAPI& api = *ctx_.api();
    HeifImage out{&api};
    heif_error err = api.heif_decode_image(h, &out.img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
    if (err.code != heif_error_Ok || !out.img) invalid(err.message ? err.message : "");
    const int w = api.heif_image_get_width(out.img, heif_channel_interleaved);
    const int hh = api.heif_image_get_height(out.img, heif_channel_interleaved);
    if (w <= 0 || hh <= 0) invalid();
    // The decoded size can differ from the announced one; the limit holds for what we keep.
    checkPixelLimit(static_cast<uint64_t>(w), static_cast<uint64_t>(hh));
    int stride = 0;
    const uint8_t* plane = api.heif_image_get_plane_readonly(out.img, heif_channel_interleaved, &stride);
    if (!plane || stride < w * 4) invalid();
    Image img(static_cast<uint32_t>(w), static_cast<uint32_t>(hh));
    for (uint32_t y = 0; y < img.Height; y++) {
      std::memcpy(img.row(y), plane + static_cast<size_t>(y) * static_cast<size_t>(stride), img.Width * 4u);
    }
    if (api.heif_image_handle_is_premultiplied_alpha(h)) unpremultiplyInPlace(img);
    return img;
  }

private:
  HeifContext ctx_;
};

}  // namespace

std::unique_ptr<Decoder> makeHEIFDecoder(std::string_view bytes) { return std::make_unique<HEIFDecoder>(bytes); }

}  // namespace ondalux::media
