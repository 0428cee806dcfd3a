#pragma once
// Large buffers (decoded images, whole photo files) are touched page by page right after they
// are allocated; with 4 KiB pages the faults cost more than decoding. Asking for huge pages
// before the first touch removes most of them where the kernel allows it.

#include <cstddef>

namespace ondalux::media {

/// Advises the kernel to back [DATA, DATA + SIZE) with huge pages; does nothing for small
/// buffers or where the advice is not supported. Never fails.
void adviseHugePages(void* data, size_t size);

/// Grows an empty CONTAINER (std::vector or std::string) to SIZE zero elements, advising huge
/// pages between the allocation and the first touch.
template <class Container>
void zeroFill(Container& c, size_t size) {
  c.reserve(size);
  adviseHugePages(c.data(), size);
  c.resize(size);
}

}  // namespace ondalux::media
