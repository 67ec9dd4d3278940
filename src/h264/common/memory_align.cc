#include "h264/common/memory_align.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace h264 {
namespace {

constexpr uint32_t kSmallestAlignment = 16;

// Directly below every block lie its size and then the address that the heap returned.
constexpr size_t kRawAddressOffset = sizeof(void*);
constexpr size_t kHeaderBytes = kRawAddressOffset + sizeof(uint32_t);

}  // namespace

CMemoryAlign::CMemoryAlign(uint32_t alignment)
    : alignment_(alignment != 0 && alignment % kSmallestAlignment == 0 ? alignment
                                                                       : kSmallestAlignment) {}

void* CMemoryAlign::Malloc(size_t size, const char*) { return Take(size, false); }

void* CMemoryAlign::MallocZeroed(size_t size, const char*) { return Take(size, true); }

void CMemoryAlign::Free(void* block, const char*) {
  if (!block) return;
  const auto* bytes = static_cast<const uint8_t*>(block);
  void* raw;
  uint32_t size;
  std::memcpy(&raw, bytes - kRawAddressOffset, sizeof raw);
  std::memcpy(&size, bytes - kHeaderBytes, sizeof size);
  bytes_in_use_.fetch_sub(size + Overhead(), std::memory_order_relaxed);
  std::free(raw);
}

uint32_t CMemoryAlign::Overhead() const { return alignment_ - 1 + kHeaderBytes; }

void* CMemoryAlign::Take(size_t size, bool zeroed) {
  constexpr size_t kLargestRequest = std::numeric_limits<int32_t>::max();
  if (size > kLargestRequest || size + Overhead() > kLargestRequest) return nullptr;
  const auto block_size = static_cast<uint32_t>(size);
  const uint32_t request = block_size + Overhead();
  // calloc leaves the pages of a large block untouched, so worst-case buffers cost no memory.
  auto* raw = static_cast<uint8_t*>(zeroed ? std::calloc(request, 1) : std::malloc(request));
  if (!raw) return nullptr;

  uint8_t* block = raw + Overhead();
  block -= reinterpret_cast<uintptr_t>(block) & (alignment_ - 1);
  std::memcpy(block - kRawAddressOffset, &raw, sizeof raw);
  std::memcpy(block - kHeaderBytes, &block_size, sizeof block_size);
  bytes_in_use_.fetch_add(request, std::memory_order_relaxed);
  return block;
}

}  // namespace h264
