#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace rtc {

// A growable array of plain values that, unlike a vector, leaves new elements uninitialised and
// has exactly the capacity asked for. Converts to a span. Not thread-safe.
template <typename T>
class BufferT {
  static_assert(std::is_trivial_v<T>);

 public:
  BufferT() = default;
  explicit BufferT(size_t size, size_t capacity = 0) {
    EnsureCapacity(std::max(size, capacity));
    size_ = size;
  }
  explicit BufferT(std::span<const T> values, size_t capacity = 0)
      : BufferT(values.size(), capacity) {
    std::ranges::copy(values, data());
  }
  BufferT(const BufferT& other) : BufferT(std::span<const T>(other)) {}
  BufferT(BufferT&& other) noexcept { Swap(other); }
  BufferT& operator=(BufferT other) noexcept {
    Swap(other);
    return *this;
  }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }
  bool operator==(const BufferT& other) const { return std::ranges::equal(*this, other); }

  // Keeps the capacity.
  void Clear() { size_ = 0; }

  void SetSize(size_t size) {
    EnsureCapacityWithHeadroom(size, true);
    size_ = size;
  }

  // In these two, `values` must not lie in this buffer.
  void SetData(std::span<const T> values) {
    Clear();
    AppendData(values);
  }
  void AppendData(std::span<const T> values) {
    const size_t start = size_;
    SetSize(start + values.size());
    std::ranges::copy(values, data() + start);
  }

  void EnsureCapacity(size_t capacity) { EnsureCapacityWithHeadroom(capacity, false); }

  // With `headroom` the buffer grows by at least half, which makes repeated appends cheap.
  void EnsureCapacityWithHeadroom(size_t capacity, bool headroom) {
    if (capacity <= capacity_) return;
    if (headroom) capacity = std::max(capacity, capacity_ + capacity_ / 2);
    auto grown = std::make_unique_for_overwrite<T[]>(capacity);
    std::copy_n(data(), size_, grown.get());
    data_ = std::move(grown);
    capacity_ = capacity;
  }

 private:
  void Swap(BufferT& other) {
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(data_, other.data_);
  }

  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<T[]> data_;
};

using ByteBuffer = BufferT<unsigned char>;

}  // namespace rtc
