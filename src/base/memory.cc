/*
 * Allocates with malloc, to match the free() in the deleter, and copies within bounds.
 */
#include "base/memory.h"

#include <cstring>

#include "base/checks.h"

namespace avbase {

MallocBytes AllocateBytes(size_t size) {
  // malloc(0) may return null, which the check below would take for exhausted memory.
  if (size == 0) return nullptr;
  MallocBytes bytes(static_cast<uint8_t*>(std::malloc(size)));
  NEXO_CHECK(bytes != nullptr) << "out of memory for " << size << " bytes";
  return bytes;
}

MallocBytes DuplicateBytes(std::span<const uint8_t> bytes) {
  MallocBytes copy = AllocateBytes(bytes.size());
  // For an empty span the copy is null and nothing is copied.
  CopyBounded(copy.get(), bytes.size(), bytes.data(), bytes.size());
  return copy;
}

size_t CopyBounded(void* destination, size_t destination_size, const void* source, size_t length) {
  if (destination == nullptr || source == nullptr || length > destination_size) return 0;
  std::memmove(destination, source, length);
  return length;
}

}  // namespace avbase
