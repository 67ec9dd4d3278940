#pragma once

#include <cstdint>

namespace corvyn_apm {

// Publishes the mean of every `block_length` values.
class BlockMean {
 public:
  explicit BlockMean(uint64_t block_length) : block_length_(block_length) {}

  void Reset() { *this = BlockMean(block_length_); }

  void Add(float value) {
    sum_ += value;
    if (++count_ != block_length_) return;
    mean_ = sum_ / static_cast<float>(block_length_);
    count_ = 0;
    sum_ = 0;
  }

  // True right after a block, and before the first value.
  bool block_done() const { return count_ == 0; }
  // Of the last complete block.
  float mean() const { return mean_; }

 private:
  uint64_t block_length_;
  uint64_t count_ = 0;
  float sum_ = 0;
  float mean_ = 0;
};

}  // namespace corvyn_apm
