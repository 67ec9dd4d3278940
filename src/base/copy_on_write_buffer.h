#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffer.h"
#include "base/ref_count.h"

namespace rtc {

// Bytes that copies share until one of them writes. Each copy belongs to one thread at a time;
// different copies may be used on different threads.
class CopyOnWriteBuffer {
 public:
  CopyOnWriteBuffer() = default;
  // The contents are undefined.
  explicit CopyOnWriteBuffer(size_t size, size_t capacity = 0);
  explicit CopyOnWriteBuffer(std::span<const uint8_t> bytes);

  // Another holder of the same bytes, as the copy constructor makes.
  CopyOnWriteBuffer Share() const { return *this; }

  const uint8_t* data() const { return payload_ ? payload_->data() : nullptr; }
  size_t size() const { return payload_ ? payload_->size() : 0; }
  size_t capacity() const { return payload_ ? payload_->capacity() : 0; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }

  // Unshares the bytes first. The pointer is good until the buffer is copied or resized.
  uint8_t* MutableData();

  void SetSize(size_t size);
  void SetData(std::span<const uint8_t> bytes);
  // If the bytes are shared, replaces them with a private copy of at least this capacity.
  void EnsureUnique(size_t capacity);

 private:
  bool IsUnique() const { return payload_ && payload_->HasOneRef(); }
  void Replace(std::span<const uint8_t> bytes, size_t capacity);

  RefPtr<RefCountedObject<ByteBuffer>> payload_;  // Null while the capacity is 0.
};

}  // namespace rtc
