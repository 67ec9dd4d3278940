#include "inference/tavro/core/buffer_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "inference/tavro/core/aligned_memory.h"
#include "support/log_capture.h"

namespace Tavro {
namespace {

using ChunkRef = BufferAllocator::ChunkRef;

// A chunk source that counts what it hands out and gets back.
class CountingSource final : public BufferAllocator::Allocator {
 public:
  ChunkRef onAlloc(int32_t size) override {
    ++allocated;
    auto* base = static_cast<uint8_t*>(memoryAllocAlign(static_cast<size_t>(size)));
    live[base] = size;
    return {base, 0};
  }
  void onRelease(ChunkRef chunk) override {
    ++released;
    live.erase(chunk.base);
    memoryFreeAlign(chunk.base);
  }
  int allocated = 0;
  int released = 0;
  std::map<uint8_t*, int32_t> live;
};

TEST(AlignedMemory, BlocksAreAlignedAndRememberTheirReservation) {
  for (size_t size : {size_t{1}, size_t{100}, size_t{4096}}) {
    void* block = memoryAllocAlign(size, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    void* reservation = nullptr;
    std::memcpy(&reservation, static_cast<uint8_t*>(block) - 8, 8);
    EXPECT_LE(static_cast<uint8_t*>(reservation) + 8, static_cast<uint8_t*>(block));
    EXPECT_GE(static_cast<uint8_t*>(reservation) + 64 + 8, static_cast<uint8_t*>(block));
    std::memset(block, 0xab, size);
    memoryFreeAlign(block);
  }
  auto* zeros = static_cast<uint8_t*>(memoryCallocAlign(300, 128));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zeros) % 128, 0u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zeros[i], 0);
  memoryFreeAlign(zeros);
  memoryFreeAlign(nullptr);
  EXPECT_EQ(memoryAllocAlign(SIZE_MAX - 16, 64), nullptr);
  EXPECT_EQ(memoryAllocAlign(16, 48), nullptr);

  AlignedStorage<float> storage;
  storage.reset(17);
  ASSERT_NE(storage.get(), nullptr);
  EXPECT_EQ(storage.size(), 17);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(storage.get()) % 64, 0u);
  storage.release();
  EXPECT_EQ(storage.get(), nullptr);
}

// Blocks of a tensor's size get pages of their own; they keep the same promises as heap blocks.
TEST(AlignedMemory, BigBlocksAreAlignedWholeAndZeroedOnRequest) {
  for (const size_t align : {size_t{64}, size_t{4096}}) {
    for (const size_t size : {size_t{128 * 1024} - 100, size_t{3 << 20} + 7}) {
      SCOPED_TRACE(testing::Message() << size << " bytes at " << align);
      auto* block = static_cast<uint8_t*>(memoryAllocAlign(size, align));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % align, 0u);
      std::memset(block, 0xcd, size);
      EXPECT_EQ(block[size - 1], 0xcd);
      memoryFreeAlign(block);
      auto* zeros = static_cast<uint8_t*>(memoryCallocAlign(size, align));
      ASSERT_NE(zeros, nullptr);
      size_t nonzero = 0;
      for (size_t i = 0; i < size; ++i) nonzero += zeros[i] != 0;
      EXPECT_EQ(nonzero, 0u);
      memoryFreeAlign(zeros);
    }
  }
}

TEST(BufferAllocator, BestFitSplitsAndMergesBack) {
  auto source = std::make_shared<CountingSource>();
  BufferAllocator allocator(source, 64);
  const ChunkRef small = allocator.alloc(100);
  const ChunkRef large = allocator.alloc(200);
  ASSERT_TRUE(small && large);
  EXPECT_EQ(allocator.totalSize(), 300u);
  EXPECT_TRUE(allocator.free(small));
  EXPECT_TRUE(allocator.free(large));
  EXPECT_FALSE(allocator.free(large));
  EXPECT_FALSE(allocator.free({large.base, 8}));

  // 150 bytes fit only the 200-byte block, which splits into 192 bytes and 8 free ones.
  const ChunkRef piece = allocator.alloc(150);
  EXPECT_EQ(piece, large);
  const ChunkRef rest = allocator.alloc(8);
  EXPECT_EQ(rest.base, large.base);
  EXPECT_EQ(rest.offset, 192);
  EXPECT_EQ(source->allocated, 2);

  // With both pieces free the block is whole again: 200 bytes come from it unsplit.
  EXPECT_TRUE(allocator.free(rest));
  EXPECT_TRUE(allocator.free(piece));
  const ChunkRef whole = allocator.alloc(200);
  EXPECT_EQ(whole, large);
  EXPECT_EQ(source->allocated, 2);
  EXPECT_TRUE(allocator.free(whole));

  // Separate memory never comes from a free block.
  const ChunkRef separate = allocator.alloc(50, true);
  EXPECT_NE(separate.base, small.base);
  EXPECT_NE(separate.base, large.base);
  EXPECT_EQ(source->allocated, 3);
  EXPECT_FALSE(allocator.alloc(0));
  EXPECT_FALSE(allocator.alloc(-5));
}

TEST(BufferAllocator, EqualBlocksGoInTheOrderTheyWereFreed) {
  BufferAllocator allocator(BufferAllocator::Allocator::createDefault());
  const ChunkRef first = allocator.alloc(128);
  const ChunkRef second = allocator.alloc(128);
  allocator.free(second);
  allocator.free(first);
  EXPECT_EQ(allocator.alloc(128), second);
  EXPECT_EQ(allocator.alloc(128), first);
}

TEST(BufferAllocator, GroupsKeepTheirBlocksUntilTheBarrierEnds) {
  auto source = std::make_shared<CountingSource>();
  BufferAllocator allocator(source);
  const ChunkRef chunk = allocator.alloc(256);
  allocator.free(chunk);
  const ChunkRef piece = allocator.alloc(64);  // split: 64 used, 192 free

  allocator.beginBarrier();
  allocator.beginGroup();
  allocator.free(piece);                  // into the group, not merged
  EXPECT_EQ(allocator.alloc(64), piece);  // the group reuses its own block unsplit
  allocator.free(piece);
  allocator.endGroup();
  allocator.beginGroup();
  // Another group does not see the first group's block; it splits the main list's 192.
  const ChunkRef other = allocator.alloc(64);
  EXPECT_EQ(other.base, chunk.base);
  EXPECT_EQ(other.offset, 64);
  allocator.free(other);
  allocator.endGroup();
  allocator.endBarrier();

  // Everything merged: the chunk is whole and serves 256 bytes without a new chunk.
  EXPECT_EQ(allocator.alloc(256), chunk);
  EXPECT_EQ(source->allocated, 1);
}

TEST(BufferAllocator, ReleaseGivesBackFreeChunks) {
  auto source = std::make_shared<CountingSource>();
  {
    BufferAllocator allocator(source);
    const ChunkRef kept = allocator.alloc(100);
    const ChunkRef dropped = allocator.alloc(300);
    allocator.free(dropped);
    allocator.release(false);
    EXPECT_EQ(source->released, 1);
    EXPECT_EQ(allocator.totalSize(), 100u);
    EXPECT_TRUE(allocator.free(kept));
    allocator.release(true);
    EXPECT_EQ(source->released, 2);
    EXPECT_EQ(allocator.totalSize(), 0u);
    allocator.alloc(64);
  }
  EXPECT_EQ(source->released, 3);
  EXPECT_TRUE(source->live.empty());
}

TEST(BufferAllocator, ChildChunksComeFromAndGoBackToTheParent) {
  auto source = std::make_shared<CountingSource>();
  BufferAllocator parent(source);
  {
    BufferAllocator child(BufferAllocator::Allocator::createFromParent(&parent));
    const ChunkRef a = child.alloc(128);
    ASSERT_TRUE(a);
    EXPECT_EQ(parent.totalSize(), 128u);
    EXPECT_EQ(child.totalSize(), 128u);
    child.free(a);
    EXPECT_EQ(child.alloc(100), a);
    child.release(true);
    // The parent has the block back as a free one.
    EXPECT_EQ(parent.alloc(128), a);
  }
  EXPECT_EQ(source->allocated, 1);
}

// A limited parent holds all its children take: a new chunk past the limit is refused, free
// blocks are still handed out, and free chunks go back before a chunk is refused.
TEST(BufferAllocator, ALimitHoldsWhatTheChildrenTakeAndCountsNoFreeChunk) {
  auto source = std::make_shared<CountingSource>();
  BufferAllocator parent(source);
  parent.setLimit(1024);
  BufferAllocator child(BufferAllocator::Allocator::createFromParent(&parent));
  const ChunkRef a = child.alloc(640, true);
  ASSERT_TRUE(a);
  {
    const nexo::test::LogCapture log(rtc::LS_ERROR);
    EXPECT_FALSE(child.alloc(640, true));
    EXPECT_TRUE(log.Contains("[Tavro]Memory limit of 1024 bytes: 640 held, 640 more asked"))
        << testing::PrintToString(log.lines());
  }
  EXPECT_EQ(source->allocated, 1);
  // Within the limit, and from the free block without a new chunk.
  EXPECT_TRUE(child.alloc(384, true));
  child.free(a);
  EXPECT_EQ(child.alloc(600), a);
  child.release(true);
  // Both chunks are free in the parent now: a larger one takes their place.
  EXPECT_TRUE(parent.alloc(1000));
  EXPECT_EQ(parent.totalSize(), 1000u);
  EXPECT_EQ(source->released, 2);
}

// The pages of [address, address + size) that the system has mapped in.
size_t residentPages(const uint8_t* address, size_t size) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + size + page - 1) & ~(page - 1);
  std::vector<unsigned char> resident((end - first) / page);
  if (mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return 0;
  size_t count = 0;
  for (const unsigned char r : resident) count += r & 1;
  return count;
}

// A session's tensors are planned into chunks before its first inference: the heap's chunks, and
// those a child takes from it, are in memory as they are handed out, so that inference meets no
// page the system has yet to map. Counted in pages, whole chunks of 4 MB (pages of their own).
TEST(BufferAllocator, TheHeapsChunksAreMappedInWhenHandedOut) {
  constexpr int32_t kSize = 4 << 20;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  BufferAllocator parent(BufferAllocator::Allocator::createDefault());
  BufferAllocator child(BufferAllocator::Allocator::createFromParent(&parent));
  for (BufferAllocator* allocator : {&parent, &child}) {
    const ChunkRef chunk = allocator->alloc(kSize, true);
    ASSERT_TRUE(chunk);
    const size_t pages = residentPages(chunk.address(), kSize);
    EXPECT_GE(pages, kSize / page) << (allocator == &parent ? "parent" : "child");
  }
}

}  // namespace
}  // namespace Tavro
