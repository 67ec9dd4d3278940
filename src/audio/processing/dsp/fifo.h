#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvyn_apm {

// A queue of fixed capacity whose contents always lie in one piece, so that they can be searched
// in place. It allocates only when constructed. One thread at a time.
template <typename T>
class Fifo {
 public:
  explicit Fifo(size_t capacity) : storage_(capacity) {}

  size_t size() const { return end_ - begin_; }
  size_t free_space() const { return storage_.size() - size(); }
  // Oldest first; valid until the next Put.
  std::span<const T> contents() const { return std::span(storage_).subspan(begin_, size()); }

  void Clear() { begin_ = end_ = 0; }

  // These append as many values as fit and drop the rest.
  void Put(std::span<const T> values) {
    const std::span<T> room = Grow(values.size());
    std::copy_n(values.begin(), room.size(), room.begin());
  }
  void Put(T value) { Put(std::span<const T>(&value, 1)); }
  void PutZeros(size_t count) { std::ranges::fill(Grow(count), T{}); }

  // Fills `out`, or takes nothing and returns false when too few values are queued.
  bool Get(std::span<T> out) {
    if (size() < out.size()) return false;
    GetAndFill(out);
    return true;
  }
  // As Get, but a shortage gives zeros.
  bool GetOrZero(std::span<T> out) {
    if (Get(out)) return true;
    std::ranges::fill(out, T{});
    return false;
  }
  // Takes what there is, pads it with zeros and returns how many of those were needed.
  size_t GetAndFill(std::span<T> out) {
    const size_t count = std::min(out.size(), size());
    std::fill(std::copy_n(contents().begin(), count, out.begin()), out.end(), T{});
    Drop(count);
    return out.size() - count;
  }

  // Removes the oldest values.
  void Drop(size_t count) {
    begin_ += std::min(count, size());
    if (begin_ == end_) Clear();
  }
  // Removes the oldest values until at most `count` remain, and returns how many went.
  size_t KeepNewest(size_t count) {
    const size_t excess = size() - std::min(count, size());
    Drop(excess);
    return excess;
  }

 private:
  std::span<T> Grow(size_t count) {
    count = std::min(count, free_space());
    if (end_ + count > storage_.size()) {
      std::ranges::copy(contents(), storage_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    end_ += count;
    return std::span(storage_).subspan(end_ - count, count);
  }

  std::vector<T> storage_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// About 1.1 s at 48 kHz.
inline constexpr size_t kSampleFifoCapacity = 52810;

class SampleFifo : public Fifo<int16_t> {
 public:
  SampleFifo() : Fifo(kSampleFifoCapacity) {}
};

}  // namespace corvyn_apm
