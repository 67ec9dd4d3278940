#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/processing/filters/filters.h"

namespace corvyn_apm {

// How a resampler makes its samples. A linear choice may add a low-pass at the higher rate.
enum class KernelChoice {
  kShannon = 0,  // Insert zeros, low-pass, drop samples.
  kLinearFiltered = 1,
  kLinearFilteredAlias = 2,
  kLinearFilteredWhenFalling = 3,
  kLinearFilteredWhenRising = 4,
  kLinear = 5,
};

// Converts 16-bit PCM between any two rates whose ratio reduces to small enough numbers, in blocks
// of any length. It serves the analysis stages; what is heard goes through the media resampler.
// One thread at a time.
class RationalResampler {
 public:
  static constexpr size_t kMaxUpFactor = 4800;
  static constexpr size_t kMaxDownFactor = 6400;
  static constexpr int kMaxFilterOrder = 80;

  struct Config {
    int input_rate = 0;
    int output_rate = 0;
    size_t channels = 1;  // Stereo is interleaved.
    KernelChoice kernel = KernelChoice::kShannon;
    int filter_order = 12;
    bool decimate_only = false;  // Lets kShannon skip the low-pass when it only drops samples.
  };

  explicit RationalResampler(const Config& config);

  size_t up_factor() const { return up_; }
  size_t down_factor() const { return down_; }
  size_t MaxOutputSize(size_t input_size) const;

  // `out` holds at least MaxOutputSize(in.size()) samples. Returns the part that was written.
  std::span<int16_t> Process(std::span<const int16_t> in, std::span<int16_t> out);

 private:
  enum class Kernel { kShannon, kDecimate, kLinear, kLinearThenFilter, kFilterThenLinear };

  struct Channel {
    SectionCascade low_pass;
    // From the previous input sample to the next output sample, in 1/up_ of an input sample.
    size_t distance = 0;
    float previous = 0;
  };

  Kernel SelectKernel(const Config& config) const;
  SectionCascade DesignLowPass(int order) const;
  // Each takes one input sample and calls `emit` with the output samples that it completes.
  template <typename Emit>
  void ShannonStep(Channel& channel, float sample, Emit emit) const;
  template <typename Emit>
  void LinearStep(Channel& channel, float sample, Emit emit) const;

  size_t up_;
  size_t down_;
  Kernel kernel_;
  std::vector<Channel> channels_;
};

}  // namespace corvyn_apm
