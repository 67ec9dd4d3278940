#include "inference/tavro/core/aligned_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "os/page_memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO_ADDRESS_CHECKS 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define TAVRO_ADDRESS_CHECKS 1
#endif
#ifdef TAVRO_ADDRESS_CHECKS
#include <sanitizer/asan_interface.h>
#endif

namespace Tavro {
namespace {

// The 8 bytes before each block hold where its reservation starts. A reservation of pages of its
// own is marked by the lowest bit (heap addresses are at least 16-byte aligned) and starts with
// its length.
constexpr size_t kHeaderBytes = sizeof(void*);
constexpr uintptr_t kOwnPagesMark = 1;

std::atomic<uint64_t> allocationCount{0};

// Under the address checker the slack of a reservation around its block is made unaddressable,
// so that an access past a block's ends is caught there and not only where it leaves the
// reservation (which depends on where the heap happened to put it).
void markSlack(uintptr_t from, uintptr_t to) {
#ifdef TAVRO_ADDRESS_CHECKS
  if (to > from) ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(from), to - from);
#else
  (void)from;
  (void)to;
#endif
}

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
  markSlack(first, aligned - kHeaderBytes);
  markSlack(aligned + size, reinterpret_cast<uintptr_t>(reservation) + reserved);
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
#ifdef TAVRO_ADDRESS_CHECKS
    // Pages mapped again later at this address must not start out marked.
    ASAN_UNPOISON_MEMORY_REGION(reservation, reserved);
#endif
    os::UnmapPages(reservation, reserved);
  } else {
    std::free(reservation);
  }
}

}  // namespace Tavro
