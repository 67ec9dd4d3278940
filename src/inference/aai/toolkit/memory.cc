/*
 * Allocates 32-byte aligned blocks from malloc and keeps a small header just before each one. Free
 * and realloc step back to that header for the system pointer and the length, so they accept only
 * blocks made here. A separate helper reads the clock.
 */
#include "inference/aai/toolkit/memory.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The system block is 48 bytes longer than asked: up to 31 bytes to reach the alignment and 16
// for the header that sits just before the returned address.
constexpr int64_t kSlack = 48;
constexpr uintptr_t kAlignment = 32;

struct BlockHeader {
  void* system_block;
  int64_t length;
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

}  // namespace

extern "C" {

void* aai_malloc(int64_t length) {
  if (length <= 0 || length > std::numeric_limits<int64_t>::max() - kSlack) return nullptr;
  if (static_cast<uint64_t>(length) > std::numeric_limits<size_t>::max() - kSlack) return nullptr;
  void* system_block = std::malloc(static_cast<size_t>(length + kSlack));
  if (!system_block) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(system_block);
  // Moves the address 16 to 47 bytes forward, leaving room for the header and staying within the
  // slack. A start of 4112 gives 4128, exactly 16 on; 4096 also gives 4128, 32 on.
  void* block = reinterpret_cast<void*>((start + kSlack - 1) & ~(kAlignment - 1));
  BlockHeader* header = HeaderOf(block);
  header->system_block = system_block;
  header->length = length;
  return block;
}

void* aai_calloc(int64_t count, int64_t size) {
  int64_t length = 0;
  if (__builtin_mul_overflow(count, size, &length) || length <= 0) return nullptr;
  void* block = aai_malloc(length);
  if (block) std::memset(block, 0, static_cast<size_t>(length));
  return block;
}

void aai_free(void* block) {
  if (!block) return;
  void* system_block = HeaderOf(block)->system_block;
  if (system_block) std::free(system_block);
}

void* aai_realloc(void* block, int64_t length) {
  if (!block) return aai_malloc(length);
  const int64_t recorded = HeaderOf(block)->length;
  // Shrinking keeps the block and its recorded length, so growing back later needs no copy.
  if (recorded >= length) return block;
  void* grown = aai_malloc(length);
  // The old block stays valid and still belongs to the caller when growth fails.
  if (!grown) return nullptr;
  std::memcpy(grown, block, static_cast<size_t>(recorded));
  aai_free(block);
  return grown;
}

// This is wall-clock time, so differences can jump when the system clock is adjusted.
double aai_get_time_ms(void) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_usec) * 0.001;
}

}  // extern "C"
