#pragma once

#include <cstdint>
#include <span>

#include "audio/processing/dsp/block_mean.h"

namespace corvyn_apm {

// What a statistic reads before it has a value, in dB.
inline constexpr float kNoEchoStatistic = -100;

// A ratio of two powers over time, in dB.
struct EchoStatistic {
  void Update(float numerator, float denominator);

  float instant = kNoEchoStatistic;
  float average = kNoEchoStatistic;
  float min = -kNoEchoStatistic;
  float max = kNoEchoStatistic;
  float upper_mean = kNoEchoStatistic;  // Of the values that were above the average.
  float sum = 0;
  float upper_sum = 0;
  uint64_t counter = 0;
  uint64_t hicounter = 0;
};

struct EchoStats {
  EchoStatistic return_loss;              // Far end to near end.
  EchoStatistic return_loss_enhancement;  // Near end to output.
  EchoStatistic linear_attenuation;       // Near end to linear output.
  float divergent_fraction = -1;          // How often the filter made things louder; -1 at first.
};

// Measures how well echo is removed, over the stretches in which the far end is active.
class AecMetrics {
 public:
  struct Block {
    std::span<const float> far, near, linear_output, output;
    bool has_echo;
  };

  void Update(const Block& block);
  const EchoStats& stats() const { return stats_; }

 private:
  struct PowerLevel {
    void Update(std::span<const float> samples);

    BlockMean frame{5};
    BlockMean average{51};  // Of frames.
    float minimum = 1e17f;
  };

  void ObserveDivergence();
  void EndLongWindow();

  PowerLevel far_, near_, linear_output_, output_;
  int echo_blocks_ = 0;
  int observations_ = 0;
  int divergent_observations_ = 0;
  EchoStats stats_;
};

}  // namespace corvyn_apm
