#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "audio/processing/noise/ns_common.h"

namespace corvyn_apm {

// The probability of speech in each bin. Three features of the whole block give a prior, and each
// bin's likelihood ratio refines it. The features' thresholds, and which of them count, are learned
// from their histograms every 500 blocks.
class SpeechModel {
 public:
  struct Block {
    int index;
    float energy;                      // The mean over the bins.
    std::span<const float> magnitude;  // At least 1.
    std::span<const float> log_magnitude;
    std::span<const float> prior_snr;
    std::span<const float> posterior_snr;
    std::span<const float> pause_magnitude;  // The average of blocks without speech.
  };

  SpeechModel();

  void Update(const Block& block, std::span<float> probability);
  float prior() const { return prior_; }

 private:
  struct Feature {
    struct Peak {
      float position = 0;
      int weight = 0;
    };

    float BinCentre(size_t bin) const { return (static_cast<float>(bin) + 0.5f) * bin_width; }
    void Count();
    Peak FindPeak() const;

    float bin_width;
    float weight;
    float value = 0.5f;
    float threshold = 0.5f;
    std::array<int, 1000> histogram{};
  };

  void UpdateFlatness(const Block& block);
  void UpdateDifference(const Block& block);
  void UpdateLikelihoodRatio(const Block& block);
  bool LearnLikelihoodThreshold();
  void Learn();

  Feature likelihood_ratio_ = {.bin_width = 0.1f, .weight = 1};
  Feature flatness_ = {.bin_width = 0.05f, .weight = 0};
  Feature difference_ = {.bin_width = 0.1f, .weight = 0};  // From the spectrum of the pauses.
  NsBins log_likelihood_ratio_;
  float normalization_energy_ = 0;
  float window_energy_ = 0;
  int blocks_until_learning_;
  float prior_ = 0.5f;
};

}  // namespace corvyn_apm
