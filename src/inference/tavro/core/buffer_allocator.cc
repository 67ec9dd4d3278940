#include "inference/tavro/core/buffer_allocator.h"

#include <utility>

#include "base/logging.h"
#include "inference/tavro/core/aligned_memory.h"

namespace Tavro {

// One block: a whole chunk (no parent) or a piece split from a larger block. A whole chunk goes
// back to its source when the last reference to it drops.
struct BufferAllocator::Node {
  uint8_t* base = nullptr;
  int32_t offset = 0;
  std::shared_ptr<Node> parent;
  int32_t size = 0;
  uint16_t useCount = 0;  // pieces of this block handed out
  Allocator* outside = nullptr;

  ~Node() {
    if (parent == nullptr && outside != nullptr) outside->onRelease({base, offset});
  }
};

namespace {

// The stride at which a new chunk's pages are touched: the smallest page the system maps.
constexpr size_t kTouchStride = 4096;

// Chunks are taken while a session is planned, and big ones are pages that the system maps only
// when first written. Each page is written once here, so that the mapping's cost (some
// milliseconds for a network's tensors) falls on planning and not on the first inference. A
// chunk's contents are undefined until a tensor writes them, so the zeros written change nothing.
class HeapAllocator final : public BufferAllocator::Allocator {
 public:
  BufferAllocator::ChunkRef onAlloc(int32_t size) override {
    auto* base =
        static_cast<uint8_t*>(memoryAllocAlign(static_cast<size_t>(size), kMemoryAlignment));
    if (base != nullptr) {
      volatile uint8_t* bytes = base;
      for (size_t at = 0; at < static_cast<size_t>(size); at += kTouchStride) bytes[at] = 0;
    }
    return {base, 0};
  }
  void onRelease(BufferAllocator::ChunkRef chunk) override { memoryFreeAlign(chunk.base); }
};

class ParentAllocator final : public BufferAllocator::Allocator {
 public:
  explicit ParentAllocator(BufferAllocator* parent) : mParent(parent) {}
  BufferAllocator::ChunkRef onAlloc(int32_t size) override { return mParent->alloc(size, false); }
  void onRelease(BufferAllocator::ChunkRef chunk) override { mParent->free(chunk); }

 private:
  BufferAllocator* mParent;
};

}  // namespace

std::shared_ptr<BufferAllocator::Allocator> BufferAllocator::Allocator::createDefault() {
  return std::make_shared<HeapAllocator>();
}

std::shared_ptr<BufferAllocator::Allocator> BufferAllocator::Allocator::createFromParent(
    BufferAllocator* parent) {
  return std::make_shared<ParentAllocator>(parent);
}

BufferAllocator::BufferAllocator(std::shared_ptr<Allocator> source, int32_t alignment)
    : mSource(std::move(source)), mAlignment(alignment > 0 ? alignment : 1) {}

BufferAllocator::~BufferAllocator() { release(true); }

BufferAllocator::ChunkRef BufferAllocator::alloc(int32_t size, bool separate) {
  if (size <= 0) return {};
  if (!separate) {
    if (mCurrentGroup != nullptr) {
      if (ChunkRef found = takeFrom(*mCurrentGroup, size, false)) {
        ++mAllocationCount;
        return found;
      }
    }
    if (ChunkRef found = takeFrom(mFree, size, true)) {
      ++mAllocationCount;
      return found;
    }
  }
  if (!withinLimit(size)) return {};
  const ChunkRef chunk = mSource->onAlloc(size);
  if (!chunk) return {};
  ++mAllocationCount;
  mTotalSize += static_cast<size_t>(size);
  auto node = std::make_shared<Node>();
  node->base = chunk.base;
  node->offset = chunk.offset;
  node->size = size;
  node->outside = mSource.get();
  mUsed[chunk] = std::move(node);
  return chunk;
}

bool BufferAllocator::withinLimit(int32_t size) {
  const size_t wanted = static_cast<size_t>(size);
  if (wanted <= mLimit && mTotalSize <= mLimit - wanted) return true;
  // Free chunks count as held until they go back; a plan must not fail for memory nothing uses.
  release(false);
  if (wanted <= mLimit && mTotalSize <= mLimit - wanted) return true;
  NEXO_LOGF(LS_ERROR, "Tavro", "Memory limit of %zu bytes: %zu held, %zu more asked", mLimit,
            mTotalSize, wanted);
  return false;
}

BufferAllocator::ChunkRef BufferAllocator::takeFrom(FreeList& list, int32_t size,
                                                    bool permitSplit) {
  auto found = list.lower_bound(static_cast<size_t>(size));
  if (found == list.end()) return {};
  std::shared_ptr<Node> block = found->second;
  const ChunkRef result{block->base, block->offset};
  if (permitSplit && block->parent != nullptr) block->parent->useCount += 1;

  const int64_t padded = int64_t{size} + mAlignment - 1;
  const int64_t aligned = padded - padded % mAlignment;
  if (permitSplit && block->size > aligned) {
    auto first = std::make_shared<Node>();
    first->parent = block;
    first->base = block->base;
    first->offset = block->offset;
    first->size = static_cast<int32_t>(aligned);
    mUsed[result] = std::move(first);
    block->useCount += 1;

    auto second = std::make_shared<Node>();
    second->parent = block;
    second->base = block->base;
    second->offset = block->offset + static_cast<int32_t>(aligned);
    second->size = block->size - static_cast<int32_t>(aligned);
    list.erase(found);
    const size_t secondSize = static_cast<size_t>(second->size);
    list.emplace(secondSize, std::move(second));
  } else {
    mUsed[result] = std::move(block);
    list.erase(found);
  }
  return result;
}

bool BufferAllocator::free(ChunkRef chunk) {
  auto found = mUsed.find(chunk);
  if (found == mUsed.end()) return false;
  std::shared_ptr<Node> node = std::move(found->second);
  mUsed.erase(found);
  if (mCurrentGroup != nullptr) {
    giveTo(*mCurrentGroup, std::move(node), false);
  } else {
    giveTo(mFree, std::move(node), true);
  }
  return true;
}

void BufferAllocator::giveTo(FreeList& list, std::shared_ptr<Node> node, bool permitMerge) {
  std::shared_ptr<Node> parent = node->parent;
  list.emplace(static_cast<size_t>(node->size), std::move(node));
  if (!permitMerge) return;
  while (parent != nullptr) {
    parent->useCount -= 1;
    if (parent->useCount != 0) break;
    for (auto entry = list.begin(); entry != list.end();) {
      entry = entry->second->parent == parent ? list.erase(entry) : std::next(entry);
    }
    list.emplace(static_cast<size_t>(parent->size), parent);
    parent = parent->parent;
  }
}

void BufferAllocator::release(bool all) {
  if (all) {
    mCurrentGroup = nullptr;
    mGroups.clear();
    mUsed.clear();
    mFree.clear();
    mTotalSize = 0;
    return;
  }
  for (const auto& [size, node] : mFree) {
    if (node->parent == nullptr) mTotalSize -= size;
  }
  mFree.clear();
}

void BufferAllocator::beginGroup() {
  auto group = std::make_shared<FreeList>();
  mCurrentGroup = group.get();
  mGroups.push_back(std::move(group));
}

void BufferAllocator::endBarrier() {
  for (const std::shared_ptr<FreeList>& group : mGroups) {
    for (auto& [size, node] : *group) giveTo(mFree, node, true);
  }
  mGroups.clear();
  mCurrentGroup = nullptr;  // it pointed into the groups just dropped
}

}  // namespace Tavro
