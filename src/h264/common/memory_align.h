// The encoder's aligned allocator, and an owning array on top of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace h264 {

// Hands out heap blocks that start on a fixed boundary and counts the bytes it has taken. It must
// outlive its blocks. Any thread. A tag names the buffer for whoever reads the call; it is not
// kept.
class CMemoryAlign {
 public:
  // An alignment that is zero or no multiple of 16 becomes 16.
  explicit CMemoryAlign(uint32_t alignment);
  CMemoryAlign(const CMemoryAlign&) = delete;
  CMemoryAlign& operator=(const CMemoryAlign&) = delete;

  // Null when the heap refuses, or when the block would reach 2 GiB.
  void* Malloc(size_t size, const char* tag = nullptr);
  void* MallocZeroed(size_t size, const char* tag = nullptr);
  // Null is ignored.
  void Free(void* block, const char* tag = nullptr);

  // The heap requests of all live blocks, headers and alignment included.
  uint32_t BytesInUse() const { return bytes_in_use_.load(std::memory_order_relaxed); }

 private:
  void* Take(size_t size, bool zeroed);
  uint32_t Overhead() const;

  const uint32_t alignment_;
  std::atomic<uint32_t> bytes_in_use_ = 0;
};

// Owns an array of plain values taken from a CMemoryAlign. Empty until Allocate succeeds.
template <typename T>
class AlignedArray {
 public:
  AlignedArray() = default;
  AlignedArray(AlignedArray&& other) noexcept { Swap(other); }
  AlignedArray& operator=(AlignedArray&& other) noexcept {
    AlignedArray(std::move(other)).Swap(*this);
    return *this;
  }
  ~AlignedArray() {
    if (data_) allocator_->Free(data_);
  }

  // Replaces the array by `count` values whose bytes are all zero; on failure it is left empty.
  [[nodiscard]] bool Allocate(CMemoryAlign& allocator, size_t count, const char* tag = nullptr) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    Reset();
    if (count > SIZE_MAX / sizeof(T)) return false;
    allocator_ = &allocator;
    data_ = static_cast<T*>(allocator.MallocZeroed(count * sizeof(T), tag));
    size_ = data_ ? count : 0;
    return data_ != nullptr;
  }
  void Reset() { AlignedArray().Swap(*this); }

  T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }
  std::span<T> span() const { return {data_, size_}; }
  T& operator[](size_t index) const { return data_[index]; }

 private:
  void Swap(AlignedArray& other) noexcept {
    std::swap(allocator_, other.allocator_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  CMemoryAlign* allocator_ = nullptr;
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace h264
