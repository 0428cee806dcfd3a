#pragma once
// Large buffers (decoded images, whole photo files) are touched page by page right after they
// are allocated; one thread taking every page fault can cost as much as decoding. Faulting the pages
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

/// Faults the pages of a fresh buffer in on a few threads of its own, front to back, while its
/// owner already writes to it from the front: the writer then rarely waits for the kernel.
/// Never changes a byte (pages already present are left as they are). The destructor stops
/// and joins the threads.
class FaultAhead {
public:
  FaultAhead(void* data, size_t size);
  ~FaultAhead();
  FaultAhead(const FaultAhead&) = delete;
  FaultAhead& operator=(const FaultAhead&) = delete;

private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Buffers from this size on are large blocks (below).
inline constexpr size_t kLargeBlock = 16u << 20;

/// Uninitialised memory for one large buffer of BYTES (at least kLargeBlock). A block given
/// back a moment ago is handed out again when it fits: for 100 MB, faulting fresh pages in and
/// unmapping them afterwards costs about as much work as decoding a photo into them, and the
/// program decodes photo after photo. Throws std::bad_alloc.
void* takeLargeBlock(size_t bytes);

/// Gives back a block from takeLargeBlock. A few are kept mapped for some seconds in case
/// another buffer of the kind follows; the rest go back to the system.
void giveLargeBlock(void* block) noexcept;

/// An allocator whose elements start uninitialised (default-initialised): for buffers that are
/// written in full right after they are made. Faulting pages in is left to the owner.
template <class T>
struct UninitAllocator {
  using value_type = T;

  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n >= kLargeBlock / sizeof(T)) return static_cast<T*>(takeLargeBlock(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n >= kLargeBlock / sizeof(T)) giveLargeBlock(p);
    else std::allocator<T>().deallocate(p, n);
  }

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
