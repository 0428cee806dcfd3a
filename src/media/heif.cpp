// HEIC/HEIF (and other ISO-base-media stills libheif reads) through libheif. libheif applies the
// container's rotation and mirroring itself, so the EXIF orientation must not be applied again.

#include <libheif/heif.h>

#include <cstring>
#include <mutex>

#include "media/codecs.h"
#include "media/heif_util.h"

namespace ondalux::media {

void heifInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });  // kept for the life of the process
}

HeifContext::HeifContext(std::string_view bytes) {
  heifInitOnce();
  ctx_ = heif_context_alloc();
  if (!ctx_) return;
  heif_error err = heif_context_read_from_memory_without_copy(ctx_, bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return;
  err = heif_context_get_primary_image_handle(ctx_, &primary_);
  if (err.code == heif_error_Ok) return;
  primary_ = nullptr;
  // Without a primary item, the first top-level image stands for the file.
  heif_item_id first = 0;
  if (heif_context_get_list_of_top_level_image_IDs(ctx_, &first, 1) == 1 &&
      heif_context_get_image_handle(ctx_, first, &primary_).code != heif_error_Ok) {
    primary_ = nullptr;
  }
}

HeifContext::~HeifContext() {
  if (primary_) heif_image_handle_release(primary_);
  if (ctx_) heif_context_free(ctx_);
}

namespace {

struct HeifImage {
  heif_image* img = nullptr;
  ~HeifImage() {
    if (img) heif_image_release(img);
  }
};

class HEIFDecoder : public Decoder {
public:
  explicit HEIFDecoder(std::string_view bytes) : ctx_(bytes) {}

  bool appliesOrientation() const override { return true; }

  void header(uint32_t& width, uint32_t& height) override {
    heif_image_handle* h = ctx_.primary();
    if (!h) invalidImage();
    const int w = heif_image_handle_get_width(h);  // after rotation
    const int hh = heif_image_handle_get_height(h);
    if (w <= 0 || hh <= 0) invalidImage();
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(hh);
  }

  Image decode(uint32_t) override {
    heif_image_handle* h = ctx_.primary();
    HeifImage out;
    heif_error err = heif_decode_image(h, &out.img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
    if (err.code != heif_error_Ok || !out.img) invalidImage();
    const int w = heif_image_get_width(out.img, heif_channel_interleaved);
    const int hh = heif_image_get_height(out.img, heif_channel_interleaved);
    if (w <= 0 || hh <= 0) invalidImage();
    // The decoded size can differ from the announced one; the limit holds for what we keep.
    checkPixelLimit(static_cast<uint64_t>(w), static_cast<uint64_t>(hh));
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(out.img, heif_channel_interleaved, &stride);
    if (!plane || stride < w * 4) invalidImage();
    Image img(static_cast<uint32_t>(w), static_cast<uint32_t>(hh));
    for (uint32_t y = 0; y < img.height; y++) {
      std::memcpy(img.row(y), plane + static_cast<size_t>(y) * static_cast<size_t>(stride), img.width * 4u);
    }
    if (heif_image_handle_is_premultiplied_alpha(h)) unpremultiplyInPlace(img);
    return img;
  }

private:

  HeifContext ctx_;
};

}  // namespace

std::unique_ptr<Decoder> makeHEIFDecoder(std::string_view bytes) { return std::make_unique<HEIFDecoder>(bytes); }

}  // namespace ondalux::media
