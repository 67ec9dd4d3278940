#include "inference/tavro/core/aligned_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Tavro {
namespace {

constexpr size_t kHeaderBytes = sizeof(void*);

std::atomic<uint64_t> allocationCount{0};

}  // namespace

void* memoryAllocAlign(size_t size, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  if (size > std::numeric_limits<size_t>::max() - align - kHeaderBytes) return nullptr;
  void* reservation = std::malloc(size + align + kHeaderBytes);
  if (reservation == nullptr) return nullptr;
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  const uintptr_t first = reinterpret_cast<uintptr_t>(reservation) + kHeaderBytes;
  const uintptr_t aligned = (first + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
  void* block = reinterpret_cast<void*>(aligned);
  std::memcpy(static_cast<uint8_t*>(block) - kHeaderBytes, &reservation, kHeaderBytes);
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
  void* reservation = nullptr;
  std::memcpy(&reservation, static_cast<uint8_t*>(block) - kHeaderBytes, kHeaderBytes);
  std::free(reservation);
}

}  // namespace Tavro
