// The effects behind the voice changer's pitch shifter. Both change interleaved mono or stereo
// blocks in place. Configuring keeps their history; `Clear` forgets it.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/effects/sample_buffers.h"
#include "audio/processing/dsp/signal_generator.h"

namespace audio {

// Four combs of 30 to 45 ms side by side, then two all-passes. Up to 48000 Hz.
class CombReverb {
 public:
  enum class CombForm { kDirect = 0, kDelayedInput = 1 };

  struct Config {
    int sample_rate = 0;
    size_t channels = 1;
    float dry_gain = 0;
    float wet_gain = 0;
    std::array<float, 2> all_pass_ms = {};  // Falling, above 0, and 5 at most.
    int reverberation_ms = 0;               // To fall by 60 dB.
    CombForm comb_form = CombForm::kDirect;
  };

  void Configure(const Config& config);
  void Clear();

  void Process(std::span<int16_t> samples);
  // With a dry and a wet gain for each frame in place of the configured ones.
  void Process(std::span<int16_t> samples, std::span<const float> dry_gains,
               std::span<const float> wet_gains);

 private:
  static constexpr size_t kCombs = 4;
  static constexpr size_t kMaxCombDelay = 2160;
  static constexpr size_t kMaxAllPassDelay = 240;

  struct Comb {
    DelayLine<float> outputs{kMaxCombDelay};
  };
  struct AllPass {
    DelayLine<float> inputs{kMaxAllPassDelay};
    DelayLine<float> outputs{kMaxAllPassDelay};
  };
  struct Channel {
    DelayLine<int16_t> inputs{kMaxCombDelay};
    std::array<Comb, kCombs> combs;
    std::array<AllPass, 2> all_passes;
  };

  int16_t ProcessSample(size_t index, int16_t input, float dry_gain, float wet_gain);

  Config config_;
  std::array<size_t, kCombs> comb_delays_ = {};
  std::array<float, kCombs> comb_gains_ = {};
  std::array<size_t, 2> all_pass_delays_ = {};
  std::array<Channel, 2> channels_;
};

// An echo whose delay may swing with a sine. Heard alone and without feedback, it is a vibrato.
class ModulatedEcho {
 public:
  static constexpr size_t kMaxDelay = 13440;  // Samples, before the swing.

  struct Config {
    int sample_rate = 0;
    size_t channels = 1;
    float wet_gain = 0;
    float feedback = 0;
    float dry_gain = 0;  // Without modulation the dry sound passes whole instead.
    float delay_ms = 0;
    float depth_ms = 0;  // 0, or less than the delay.
    float modulation_hz = 0;
  };

  void Configure(const Config& config);
  void Clear();
  void Process(std::span<int16_t> samples);

 private:
  struct Channel {
    DelayLine<int16_t> inputs{2 * kMaxDelay};
    DelayLine<float> echoes{2 * kMaxDelay};
  };

  Config config_;
  size_t delay_ = 0;
  corvyn_apm::SignalGenerator modulator_;
  std::vector<float> swings_;  // One for each frame of a block.
  std::array<Channel, 2> channels_;
};

}  // namespace audio
