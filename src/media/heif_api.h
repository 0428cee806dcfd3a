#pragma once
// The part of libheif the program uses, opened on first use (see late_library.h).

#include <libheif/heif.h>

#include "media/late_library.h"

namespace ondalux::media {

#define ONDALUX_HEIF_FUNCTIONS(X)                     \
  X(heif_init)                                        \
  X(heif_context_alloc)                               \
  X(heif_context_free)                                \
  X(heif_context_read_from_memory_without_copy)       \
  X(heif_context_get_primary_image_handle)            \
  X(heif_context_get_list_of_top_level_image_IDs)     \
  X(heif_context_get_image_handle)                    \
  X(heif_image_handle_release)                        \
  X(heif_image_handle_get_width)                      \
  X(heif_image_handle_get_height)                     \
  X(heif_image_handle_is_premultiplied_alpha)         \
  X(heif_image_handle_get_number_of_metadata_blocks)  \
  X(heif_image_handle_get_list_of_metadata_block_IDs) \
  X(heif_image_handle_get_metadata_size)              \
  X(heif_image_handle_get_metadata)                   \
  X(heif_decode_image)                                \
  X(heif_image_release)                               \
  X(heif_image_get_width)                             \
  X(heif_image_get_height)                            \
  X(heif_image_get_plane_readonly)

struct HeifAPI {
  ONDALUX_HEIF_FUNCTIONS(ONDALUX_LATE_MEMBER)
};

/// libheif's functions with its codecs registered, or nullptr when libheif cannot be loaded
/// (every HEIF file is then unreadable).
const HeifAPI* heifAPI();

}  // namespace ondalux::media
