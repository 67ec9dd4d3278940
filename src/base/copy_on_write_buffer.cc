#include "base/copy_on_write_buffer.h"

#include <algorithm>

namespace rtc {

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size, size_t capacity) {
  if (size > 0 || capacity > 0) payload_ = MakeRefCounted<ByteBuffer>(size, capacity);
}

CopyOnWriteBuffer::CopyOnWriteBuffer(std::span<const uint8_t> bytes) { Replace(bytes, 0); }

uint8_t* CopyOnWriteBuffer::MutableData() {
  EnsureUnique(capacity());
  return payload_ ? payload_->data() : nullptr;
}

void CopyOnWriteBuffer::SetSize(size_t new_size) {
  if (!IsUnique()) {
    Replace(bytes().first(std::min(size(), new_size)), std::max(capacity(), new_size));
  }
  if (payload_) payload_->SetSize(new_size);
}

void CopyOnWriteBuffer::SetData(std::span<const uint8_t> bytes) {
  if (IsUnique()) {
    payload_->SetData(bytes);
  } else {
    Replace(bytes, capacity());
  }
}

void CopyOnWriteBuffer::EnsureUnique(size_t capacity) {
  if (!IsUnique()) Replace(bytes(), capacity);
}

void CopyOnWriteBuffer::Replace(std::span<const uint8_t> bytes, size_t capacity) {
  if (bytes.empty() && capacity == 0) {
    payload_.reset();
  } else {
    payload_ = MakeRefCounted<ByteBuffer>(bytes, capacity);
  }
}

}  // namespace rtc
