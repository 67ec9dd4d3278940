#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/echo/adaptive_filter.h"
#include "audio/processing/echo/aec_common.h"
#include "audio/processing/echo/aec_kernels.h"
#include "audio/processing/echo/comfort_noise.h"
#include "audio/processing/echo/mdf.h"
#include "audio/processing/echo/speech_preprocessor.h"

namespace corvyn_apm {

using AecBandBlocks = std::array<AecBlock, kMaxBands>;

// The non-linear stage of the echo canceller. The NLP mode chooses among three suppressors, which
// share their state, so the mode may change between any two blocks. The output lags by one block.
class EchoSuppressor {
 public:
  // The references must outlive the suppressor.
  EchoSuppressor(const AecSettings& settings, const AdaptiveFilter& filter, MdfEcho& mdf,
                 KernelSet kernels);

  void Reset();
  void RestartStartup() { state_.start_up_counter = kAecStartUpBlocks; }

  // `bands` holds the previous near-end block of each upper band, and gets the output of all bands.
  void Process(const AecWindow& far, const AecWindow& near, const AecBlock& linear_output,
               AecBandBlocks& bands);

  size_t delay_index() const { return state_.delay_index; }
  void set_delay_index(size_t partition) { state_.delay_index = partition; }
  // Non-zero while echo is being suppressed.
  int echo_state() const { return state_.echo_state; }
  float mean_gain() const { return state_.mean_gain; }
  bool start_up_done() const { return state_.start_up_counter == 0; }
  int divergence_count() const { return state_.divergence_count; }
  // Whether the filter has diverged badly since this was last asked.
  bool TakeExtremeDivergence();

 private:
  static constexpr float kActiveFarLevel = 500;
  static constexpr float kMagnitudeRate = 0.4f;

  // The coherence suppressor works out three sets of gains, with different overdrives.
  enum GainSet : size_t { kFull, kGentle, kModerate, kGainSets };

  struct State {
    float far_level = 0;
    int start_up_counter = kAecStartUpBlocks;
    int start_up_hold = 0;
    int echo_state = 0;
    float mean_gain = 0;

    AecWindow error{};
    AecBlock overlap{};
    AecBins echo_magnitude{};
    AecBins error_magnitude{};
    int near_level = 0;    // Of the low bins under a moderate gain; high when the near end talks.
    int output_level = 0;  // The same under the gain in use.
    ComfortNoise comfort_noise;

    std::array<AecBins, 3> wiener_gains{};

    CoherenceState coherence;
    int divergence_count = 0;
    size_t delay_index = 0;
    int blocks_since_delay_update = 0;
    bool near_only = false;
    float feedback_minimum = 1;
    float local_minimum = 1;
    float cross_minimum = 1;
    int blocks_until_new_targets = 0;
    std::array<float, kGainSets> overdrive_targets = {2, 2, 2};
    std::array<float, kGainSets> overdrive_scalings = {2, 2, 2};
  };

  struct CoherenceGain {
    AecBins gain;
    OverdriveTargets targets;
    float low_feedback;
  };

  // The bins below 2 kHz, or below 1 kHz for a divisor of 2.
  size_t LowBins(size_t divisor = 1) const {
    return kAecBins / (2 * divisor * static_cast<size_t>(settings_.rate_factor));
  }

  // aec_suppressor.cc
  bool HoldForStartUp(float far_magnitude);
  bool DetectFarEnd(const AecWindow& far);
  Spectrum WindowedSpectrum(AecWindow samples);
  void TrackEchoMagnitude(const AecWindow& echo, float rise_rate, float fall_rate);
  Spectrum TrackError(const AecBlock& linear_output);
  float EchoToError(size_t bin) const;
  float LowLevel(const Spectrum& error, const AecBins& gain) const;
  void Synthesize(Spectrum error, const AecBins& gain, AecBandBlocks& bands);
  void RunPreprocessor(const AecBlock& linear_output, AecBandBlocks& bands);

  // aec_suppressor_wiener.cc
  AecWindow ShapeEcho(bool cautious) const;
  float WienerGain(size_t set, size_t bin, float snr, float hardness);
  AecBins WienerGains(const AecWindow& far, const Spectrum& error);

  // aec_suppressor_coherence.cc
  const Spectrum& AlignedFarSpectrum(const AecWindow& far);
  std::array<float, kGainSets> MinimumOverdrives() const;
  CoherenceGain GainFromCoherence();
  void TrackOverdrive(float low_feedback);
  AecBins ChooseGain(const AecWindow& far, const Spectrum& error,
                     std::array<AecBins, kGainSets>& gains);
  AecBins CoherenceGains(const AecWindow& far, const Spectrum& near, Spectrum& error);

  const AecSettings& settings_;
  const AdaptiveFilter& filter_;
  const MdfEcho& mdf_;
  const AecKernels& kernels_;
  AecFft fft_;
  std::vector<float> window_;
  SpeechPreprocessor preprocessor_{kBandRate};
  SpectrumHistory far_history_{kExtendedPartitions};  // Windowed.
  State state_;
};

}  // namespace corvyn_apm
