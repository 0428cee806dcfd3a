#include "media/image.h"

#include <sys/mman.h>

#include <cstdint>

#include "media/memory.h"

namespace ondalux::media {

void adviseHugePages(void* data, size_t size) {
  constexpr size_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Image::Image(uint32_t w, uint32_t h) : width(w), height(h) { zeroFill(pixels, byteSize(w, h)); }

}  // namespace ondalux::media
