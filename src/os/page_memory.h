// Memory for big buffers that come and go with the work that needs them: a network's tensors, a
// frame copy, a mask. Each is mapped from the system on its own and handed back whole when it is
// freed, so that one dropped leaves no hole in the heap for the next to miss, whatever the
// allocator has made of its own threshold for mapping blocks. Smaller requests go to the heap as
// usual. Callable from any thread.

#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace os {

// From this size on a buffer gets pages of its own: the size from which the allocator maps blocks
// before it raises its threshold.
inline constexpr size_t kOwnPagesFrom = 128 * 1024;

// At least `bytes` of zeroed memory, aligned to a page; null if the system refuses or `bytes` is 0.
void* MapPages(size_t bytes);
// Gives back what MapPages returned for the same `bytes`. Null is ignored.
void UnmapPages(void* pages, size_t bytes);
// The bytes that MapPages has handed out and not had back, in this process: beside the heap's own
// figures, what a process holds in big buffers.
size_t MappedPageBytes();

// Hands the heap's free pages back to the system, those between blocks still in use as well as
// those at its end. For a point where much was just freed: it walks the allocator's free lists.
void ReturnFreeHeapPages();

// For containers whose storage may be big: pages of their own from kOwnPagesFrom on, the heap
// below.
template <class T>
class PageAllocator {
 public:
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators do

  T* allocate(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = count * sizeof(T);
    if (bytes < kOwnPagesFrom) return static_cast<T*>(::operator new(bytes));
    void* pages = MapPages(bytes);
    if (pages == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* block, size_t count) noexcept {
    const size_t bytes = count * sizeof(T);
    if (bytes < kOwnPagesFrom) {
      ::operator delete(block);
    } else {
      UnmapPages(block, bytes);
    }
  }

  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace os
