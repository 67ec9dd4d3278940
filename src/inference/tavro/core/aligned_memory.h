#pragma once

// Aligned blocks, under every large buffer of the engine: model buffers, weights, line
// buffers and the planner's chunks. Any thread.

#include <cstddef>
#include <cstdint>

namespace Tavro {

inline constexpr size_t kMemoryAlignment = 64;

// A block of `size` bytes whose address is a multiple of `align` (a power of two), or null when
// the system refuses. Big blocks get pages of their own (os/page_memory.h), smaller ones come from
// the heap. The block's own reservation address sits in the 8 bytes before the returned one.
void* memoryAllocAlign(size_t size, size_t align = kMemoryAlignment);
// The same, zero-filled.
void* memoryCallocAlign(size_t size, size_t align = kMemoryAlignment);
// Frees a block of memoryAllocAlign or memoryCallocAlign; nothing for null.
void memoryFreeAlign(void* block);
// Blocks that memoryAllocAlign and memoryCallocAlign have handed out in this process, so that a
// check can tell whether a stretch of work (one run of a session) took any.
uint64_t memoryAllocationCount();

// An owned 64-byte aligned array of T, not cleared.
template <typename T>
class AlignedStorage {
 public:
  AlignedStorage() = default;
  ~AlignedStorage() { memoryFreeAlign(mData); }
  AlignedStorage(const AlignedStorage&) = delete;
  AlignedStorage& operator=(const AlignedStorage&) = delete;

  // Frees the old block and allocates `count` elements. The count is kept even when the heap
  // refused; callers test get().
  void reset(int count) {
    memoryFreeAlign(mData);
    mData = nullptr;
    mCount = count;
    if (count > 0)
      mData = static_cast<T*>(memoryAllocAlign(sizeof(T) * static_cast<size_t>(count)));
  }
  // Frees the block; the count becomes 0.
  void release() { reset(0); }

  T* get() const { return mData; }
  int size() const { return mCount; }

 private:
  T* mData = nullptr;
  int32_t mCount = 0;
};

}  // namespace Tavro
