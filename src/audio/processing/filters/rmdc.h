#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvyn_apm {

// Subtracts a running mean that moves a tenth of the way to the mean of each frame.
class DcRemover {
 public:
  // Stereo is interleaved.
  explicit DcRemover(size_t channels = 1);

  // Both work in place; the first saturates.
  void Process(std::span<int16_t> frame);
  void Process(std::span<float> frame);

 private:
  template <typename T>
  void Remove(std::span<T> frame);

  size_t channels_;
  std::array<float, 2> means_{};
};

}  // namespace corvyn_apm
