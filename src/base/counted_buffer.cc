/*
 * Makes reference-counted byte buffers that own their storage or borrow it, through one
 * constructor, and chooses the range in use.
 */
#include "base/counted_buffer.h"

#include <utility>

namespace avbase {

Buffer::Buffer(MallocBytes owned, uint8_t* data, size_t size)
    : owned_(std::move(owned)),
      data_(data),
      capacity_(data == nullptr ? 0 : size),
      size_(capacity_) {}

BufferRef Buffer::Allocate(size_t size) { return Adopt(AllocateBytes(size), size); }

BufferRef Buffer::Copy(std::span<const uint8_t> bytes) {
  return Adopt(DuplicateBytes(bytes), bytes.size());
}

BufferRef Buffer::Adopt(MallocBytes storage, size_t size) {
  // Read before the move, which leaves `storage` null.
  uint8_t* const data = storage.get();
  return MakeCounted<Buffer>(std::move(storage), data, size);
}

BufferRef Buffer::Borrow(std::span<uint8_t> bytes) {
  return MakeCounted<Buffer>(nullptr, bytes.data(), bytes.size());
}

bool Buffer::SetRange(size_t offset, size_t size) {
  // Subtracting after the first test cannot wrap, as offset + size could. With capacity 10 and
  // offset 8, a size of 3 exceeds the 2 bytes left and is refused.
  if (offset > capacity_ || size > capacity_ - offset) return false;
  offset_ = offset;
  size_ = size;
  return true;
}

}  // namespace avbase
