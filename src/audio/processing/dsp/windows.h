// Analysis and synthesis windows.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvyn_apm {

// w[i]^2 + w[i + size/2]^2 = 1, so windowing half-overlapping blocks both before and after a
// transform and adding them up gives the input back.
std::vector<float> PowerComplementaryWindow(size_t size);

// Rises as a quarter sine over `ramp` samples, stays at 1, and falls likewise. Power-complementary
// for blocks that overlap by `ramp`.
std::vector<float> SineRampWindow(size_t size, size_t ramp);

enum class WindowType { kHann = 0, kHamming = 1, kTriangular = 2 };

std::vector<float> SymmetricWindow(WindowType type, size_t size);

// out[i] = samples[i] * window[i]; `out` may be `samples`.
void ApplyWindow(std::span<const float> window, std::span<const float> samples,
                 std::span<float> out);

// Cuts a stream into overlapping windowed frames.
class OverlapWindow {
 public:
  static constexpr size_t kMaxSize = 2048;

  OverlapWindow(WindowType type, size_t size, size_t hop);

  void Reset();
  // Takes one hop of samples and writes the frame that ends with them.
  void Step(std::span<const int16_t> samples, std::span<float> frame);

 private:
  size_t hop_;
  std::vector<float> window_;
  std::vector<float> history_;
};

}  // namespace corvyn_apm
