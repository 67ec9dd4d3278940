#pragma once

// The memory planner under every tensor of a backend: it hands out (chunk, offset) pairs, reuses
// freed blocks by best fit, splits a larger free block and merges its pieces back when all are
// free again. Groups keep blocks freed by one group of concurrently running work from going to
// another group of the same phase until the barrier ends.
//
// One thread at a time (planning runs before parallel execution). Freed memory is neither
// cleared nor returned until release(): a block released during planning may still be read by
// the step that released it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Tavro {

class BufferAllocator {
 public:
  // An address inside a chunk: base + offset. A null base means failure.
  struct ChunkRef {
    uint8_t* base = nullptr;
    int32_t offset = 0;

    uint8_t* address() const { return base + offset; }
    explicit operator bool() const { return base != nullptr; }
    bool operator==(const ChunkRef&) const = default;
    bool operator<(const ChunkRef& other) const {
      return base != other.base ? base < other.base : offset < other.offset;
    }
  };

  // Where whole chunks come from.
  class Allocator {
   public:
    virtual ~Allocator() = default;
    virtual ChunkRef onAlloc(int32_t size) = 0;
    virtual void onRelease(ChunkRef chunk) = 0;

    // Chunks from the heap, 64-byte aligned.
    static std::shared_ptr<Allocator> createDefault();
    // Chunks that are blocks of `parent`, given back to it when released. The parent must outlive
    // every allocator made over it.
    static std::shared_ptr<Allocator> createFromParent(BufferAllocator* parent);
  };

  explicit BufferAllocator(std::shared_ptr<Allocator> source, int32_t alignment = 64);
  ~BufferAllocator();
  BufferAllocator(const BufferAllocator&) = delete;
  BufferAllocator& operator=(const BufferAllocator&) = delete;

  // A block of at least `size` bytes: the smallest free one that fits (the open group's first,
  // unsplit), or a new chunk. `separate` always takes a new chunk. Null for a size of 0 or less
  // or when the source refuses.
  ChunkRef alloc(int32_t size, bool separate = false);
  // Frees a block handed out here; false, changing nothing, for any other pair.
  bool free(ChunkRef chunk);
  // all: forgets every block and gives back every chunk. Otherwise drops the free blocks only:
  // whole free chunks go back, free pieces of chunks in use return whole once their siblings do.
  void release(bool all = true);

  void beginBarrier() {}
  void beginGroup();
  void endGroup() { mCurrentGroup = nullptr; }
  // Returns every group's free blocks to the main list, merging them; call endGroup first.
  void endBarrier();

  // The most bytes of whole chunks held at once: a new chunk past it is refused, after the free
  // chunks have gone back, with a line in the library's log. No limit unless set.
  void setLimit(size_t bytes) { mLimit = bytes; }

  // Bytes of whole chunks obtained from the source.
  size_t totalSize() const { return mTotalSize; }
  // Blocks handed out by alloc since construction, reused or new: planned memory is taken while
  // resizing, so a run of a session leaves this unchanged.
  size_t allocationCount() const { return mAllocationCount; }

 private:
  struct Node;
  using FreeList = std::multimap<size_t, std::shared_ptr<Node>>;

  ChunkRef takeFrom(FreeList& list, int32_t size, bool permitSplit);
  bool withinLimit(int32_t size);
  void giveTo(FreeList& list, std::shared_ptr<Node> node, bool permitMerge);

  std::map<ChunkRef, std::shared_ptr<Node>> mUsed;
  FreeList mFree;
  size_t mTotalSize = 0;
  size_t mLimit = SIZE_MAX;
  size_t mAllocationCount = 0;
  FreeList* mCurrentGroup = nullptr;
  std::vector<std::shared_ptr<FreeList>> mGroups;
  std::shared_ptr<Allocator> mSource;
  int32_t mAlignment;
};

}  // namespace Tavro
