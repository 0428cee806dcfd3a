#pragma once
// Large buffers (decoded images, whole photo files) are touched page by page right after they
// are allocated; one thread taking every page fault costs more than decoding. Faulting the pages
// in from several threads first, and not zero-filling what is about to be overwritten, removes
// most of that cost. Huge pages are not asked for: where the kernel compacts memory to provide
// them, a single allocation can stall for hundreds of milliseconds.

#include <cstddef>
#include <memory>
#include <new>

namespace ondalux::media {

/// Makes the pages of [DATA, DATA + SIZE) present and writable, splitting the work over a few
/// threads for large ranges, without changing any byte. Does nothing for small ranges or where
/// the kernel cannot prefault. Never fails.
void prefault(void* data, size_t size);

/// Like prefault, faster, for freshly allocated memory only: the bytes of the range are
/// indeterminate afterwards.
void prefaultFresh(void* data, size_t size);

/// An allocator whose elements start uninitialised (default-initialised) and whose large
/// allocations are prefaulted: for buffers that are written in full right after they are made.
template <class T>
struct UninitAllocator {
  using value_type = T;

  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    prefaultFresh(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const UninitAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace ondalux::media
