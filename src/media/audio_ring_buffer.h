#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace rtmedia {

// A queue of a fixed number of elements that never allocates after construction. Not thread-safe.
template <typename T>
class AudioRingBuffer {
 public:
  explicit AudioRingBuffer(size_t capacity) : storage_(capacity) {}

  size_t capacity() const { return storage_.size(); }
  size_t AvailableRead() const { return size_; }
  size_t AvailableWrite() const { return capacity() - size_; }

  // Empties the queue and zeroes its storage.
  void Clear() {
    std::ranges::fill(storage_, T{});
    read_position_ = size_ = 0;
  }

  // Appends as many elements as fit and returns their number.
  size_t Write(std::span<const T> source) {
    const size_t count = std::min(source.size(), AvailableWrite());
    const size_t start = Wrap(read_position_ + size_);
    const size_t first_piece = std::min(count, capacity() - start);
    std::copy_n(source.begin(), first_piece, storage_.begin() + start);
    std::copy_n(source.begin() + first_piece, count - first_piece, storage_.begin());
    size_ += count;
    return count;
  }

  // Fills `destination` as far as there are elements and returns their number.
  size_t Read(std::span<T> destination) {
    const size_t count = std::min(destination.size(), size_);
    const size_t first_piece = std::min(count, capacity() - read_position_);
    std::copy_n(storage_.begin() + read_position_, first_piece, destination.begin());
    std::copy_n(storage_.begin(), count - first_piece, destination.begin() + first_piece);
    MoveReadPosition(static_cast<ptrdiff_t>(count));
    return count;
  }

  // Read() that copies into `scratch` only if the elements wrap around. The view is good until the
  // next write.
  std::span<const T> ReadView(std::span<T> scratch) {
    const size_t count = std::min(scratch.size(), size_);
    if (count > capacity() - read_position_) return scratch.first(Read(scratch));
    const std::span<const T> view(storage_.data() + read_position_, count);
    MoveReadPosition(static_cast<ptrdiff_t>(count));
    return view;
  }

  // Skips elements or, with a negative count, makes those before the read position readable again.
  // Returns how far it could move.
  ptrdiff_t MoveReadPosition(ptrdiff_t count) {
    count =
        std::clamp(count, -static_cast<ptrdiff_t>(AvailableWrite()), static_cast<ptrdiff_t>(size_));
    read_position_ = Wrap(read_position_ + capacity() + count);
    size_ -= count;
    return count;
  }

 private:
  size_t Wrap(size_t position) const { return storage_.empty() ? 0 : position % capacity(); }

  std::vector<T> storage_;
  size_t read_position_ = 0;
  size_t size_ = 0;
};

}  // namespace rtmedia
