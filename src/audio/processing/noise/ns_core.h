#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "audio/processing/analysis/music_detector.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/dsp/real_fft.h"
#include "audio/processing/noise/noise_estimators.h"
#include "audio/processing/noise/speech_model.h"

namespace corvyn_apm {

enum class NsPolicy {
  kStrongUntilMusic = 0,  // Becomes kMusic once music has been heard.
  kMild = 1,              // Stops suppressing during long stretches of music.
  kMusic = 2,             // Learns the noise only in pauses.
  kStrong = 3,
};

// A spectral noise suppressor: a Wiener gain from a decision-directed signal-to-noise ratio. It
// filters band 0 and scales the upper bands by the gain at its top.
class NsCore {
 public:
  static constexpr size_t kShortBlock = 160;
  static constexpr size_t kLongBlock = 320;
  // One block of each band; only the first block_length() samples count.
  using Block = std::array<std::array<float, kLongBlock>, kMaxBands>;

  NsCore();

  NsPolicy policy() const { return policy_; }
  void set_policy(NsPolicy policy) { policy_ = policy; }
  size_t block_length() const { return transform_.block_length; }
  // kShortBlock or kLongBlock. The estimates carry over.
  void SetBlockLength(size_t length);

  // Updates the noise estimate from one block of band 0.
  void Analyze(std::span<const float> block, bool voice_active, const MusicDecision& music);
  // The output lags the input by the overlap of the windows.
  void Process(const Block& in, size_t bands, Block& out);

 private:
  using Samples = std::array<float, kNsMaxFftSize>;

  struct Transform {
    explicit Transform(size_t block_length);

    size_t block_length;
    RealFft fft;
    std::vector<float> window;
  };

  size_t fft_size() const { return transform_.fft.size(); }
  size_t bins() const { return fft_size() / 2 + 1; }
  std::span<float> InUse(Samples& samples) const { return std::span(samples).first(fft_size()); }
  std::span<float> InUse(NsBins& values) const { return std::span(values).first(bins()); }

  void Append(std::span<const float> block, Samples& buffer) const;
  float Window(const Samples& buffer, Samples& windowed) const;
  NsBins Magnitudes(const Samples& spectrum) const;
  float PosteriorSnr(size_t bin, const NsBins& magnitude) const;
  float PriorSnr(size_t bin, float posterior_snr, const NsBins& previous_magnitude) const;
  void EstimateNoise(NsBins& magnitude, NsBins& log_magnitude, bool voice_active, bool music_held);
  void RefineNoise(const NsBins& magnitude, const NsBins& speech_probability);
  void UpdateGain(const NsBins& magnitude);
  float OutputScale(float input_energy, float output_energy) const;
  void Synthesize(Samples& windowed, float energy);
  float HighBandGain() const;

  NsPolicy policy_ = NsPolicy::kStrongUntilMusic;
  Transform transform_{kLongBlock};
  int block_index_ = -1;  // Counts analysed blocks that were not silent, until start-up is over.
  int music_run_ = 0;

  Samples analysis_buffer_{};
  std::array<Samples, kMaxBands> band_buffers_{};
  Samples synthesis_buffer_{};

  QuantileNoiseEstimator quantile_;
  ParametricNoiseModel parametric_;
  SpeechModel speech_;
  NsBins noise_{};
  NsBins previous_noise_{};
  NsBins pause_magnitude_{};
  NsBins analyzed_magnitude_{};  // Of the previous block.
  NsBins processed_magnitude_{};
  NsBins start_up_magnitude_sum_{};
  NsBins gain_;
};

}  // namespace corvyn_apm
