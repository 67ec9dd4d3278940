#include "inference/tavro/core/aligned_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "os/page_memory.h"

namespace Tavro {
namespace {

// The 8 bytes before each block hold where its reservation starts. A reservation of pages of its
// own is marked by the lowest bit (heap addresses are at least 16-byte aligned) and starts with
// its length.
constexpr size_t kHeaderBytes = sizeof(void*);
constexpr uintptr_t kOwnPagesMark = 1;

std::atomic<uint64_t> allocationCount{0};

}  // namespace

void* memoryAllocAlign(size_t size, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  if (size > std::numeric_limits<size_t>::max() - align - 2 * kHeaderBytes) return nullptr;
  // Tensors and planner chunks come and go with their sessions: the big ones get pages of their
  // own, which go back to the system whole when freed.
  const bool own_pages = size + align + kHeaderBytes >= os::kOwnPagesFrom;
  const size_t reserved = size + align + (own_pages ? 2 * kHeaderBytes : kHeaderBytes);
  void* reservation = own_pages ? os::MapPages(reserved) : std::malloc(reserved);
  if (reservation == nullptr) return nullptr;
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  uintptr_t first = reinterpret_cast<uintptr_t>(reservation) + kHeaderBytes;
  uintptr_t mark = reinterpret_cast<uintptr_t>(reservation);
  if (own_pages) {
    std::memcpy(reservation, &reserved, sizeof(reserved));
    first += kHeaderBytes;
    mark |= kOwnPagesMark;
  }
  const uintptr_t aligned = (first + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
  void* block = reinterpret_cast<void*>(aligned);
  std::memcpy(static_cast<uint8_t*>(block) - kHeaderBytes, &mark, kHeaderBytes);
  return block;
}

void* memoryCallocAlign(size_t size, size_t align) {
  void* block = memoryAllocAlign(size, align);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

uint64_t memoryAllocationCount() { return allocationCount.load(std::memory_order_relaxed); }

void memoryFreeAlign(void* block) {
  if (block == nullptr) return;
  uintptr_t mark = 0;
  std::memcpy(&mark, static_cast<uint8_t*>(block) - kHeaderBytes, kHeaderBytes);
  void* reservation = reinterpret_cast<void*>(mark & ~kOwnPagesMark);
  if ((mark & kOwnPagesMark) != 0) {
    size_t reserved = 0;
    std::memcpy(&reserved, reservation, sizeof(reserved));
    os::UnmapPages(reservation, reserved);
  } else {
    std::free(reservation);
  }
}

}  // namespace Tavro
