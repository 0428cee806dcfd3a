/*
 * Reads a photo's file once and decodes those same bytes after their digest matches, so a later
 * change on disk has no effect.
 */
#include "library/original.h"

#include "common/error.h"

namespace ondalux::library {

media::Decoded Original(const common::Context& ctx, const catalog::Photo& photo, uint32_t side) {
  media::ReadResult file = media::Read(ctx, photo.Path);
  if (media::SHA(file.Bytes) != photo.Digest) throw common::Error(kOriginalChanged);
  if (side > 0) return media::DecodeForPreview(file.Bytes, photo.Name, side);
  return media::Decode(file.Bytes, photo.Name);
}

}  // namespace ondalux::library
