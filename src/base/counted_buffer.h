#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/memory.h"
#include "base/ref_count.h"

namespace avbase {

class Buffer;
using BufferRef = rtc::RefPtr<Buffer>;

// The shared bytes under audio frames, encoded frames and network packets: storage of a fixed
// capacity, of which a range is in use. Filled by its producer, read-only once shared.
class Buffer : public ReferCountInterface {
 public:
  // In each of these the whole storage is in use at first.
  static BufferRef Allocate(size_t size);  // The contents are undefined.
  static BufferRef Copy(std::span<const uint8_t> bytes);
  static BufferRef Adopt(MallocBytes storage, size_t size);
  // The caller keeps `bytes` alive for as long as the buffer.
  static BufferRef Borrow(std::span<uint8_t> bytes);

  // The first byte in use; null without storage.
  uint8_t* data() const { return data_ == nullptr ? nullptr : data_ + offset_; }
  size_t size() const { return size_; }
  std::span<uint8_t> bytes() const { return {data(), size_}; }

  size_t offset() const { return offset_; }
  size_t capacity() const { return capacity_; }

  // Chooses the bytes in use. Returns false, changing nothing, if they exceed the storage.
  bool SetRange(size_t offset, size_t size);

 protected:
  Buffer(MallocBytes owned, uint8_t* data, size_t size);

 private:
  const MallocBytes owned_;  // Null if the storage is borrowed.
  uint8_t* const data_;
  const size_t capacity_;
  size_t offset_ = 0;
  size_t size_;
};

}  // namespace avbase
