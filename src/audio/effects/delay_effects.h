// Three small effects for one channel. Each changes a block in place.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/effects/equalizers.h"
#include "audio/effects/sample_buffers.h"

namespace audio {

// y[t] = (1 - mix) x[t] + mix y[t - delay].
class Echo {
 public:
  static constexpr size_t kMaxDelay = 87176;

  // Also silences what is still echoing.
  void SetParams(int sample_rate, float delay_seconds, float mix);
  void Process(std::span<int16_t> samples);

 private:
  DelayLine<int16_t> outputs_{kMaxDelay};
  size_t delay_ = 13231;
  float mix_ = 0.5f;
};

// A metallic voice: the sound, thinned by an equaliser, circles in a short delay, and only what
// leaves the delay is heard.
class Phaser {
 public:
  static constexpr size_t kMaxDelay = 43075;

  struct Params {
    int sample_rate = 44100;
    float delay_seconds = 0.013f;
    float depth_seconds = 0;  // Of the delay's modulation, whose phase restarts with each block.
    float modulation_hz = 2;
    float feedback = 0.8f;
  };

  Phaser();

  // Returns false, changing nothing, for a depth above the delay or a delay that does not fit.
  bool SetParams(const Params& params);
  void Process(std::span<int16_t> samples);

 private:
  FftEqualizer equalizer_;
  DelayLine<int16_t> line_{kMaxDelay};
  long delay_ = 0;  // These two count samples.
  long depth_ = 0;
  float cycles_per_sample_ = 0;
  float feedback_ = 0;
  int16_t last_output_ = 0;
};

// Swings the gain by `depth` around 0.7.
class Tremolo {
 public:
  // Keeps the count of samples that the phase follows.
  void SetParams(int sample_rate, float hz, float depth);
  void Process(std::span<int16_t> samples);

 private:
  double cycles_per_sample_ = 30.0 / 44100;
  float depth_ = 0.5f;
  uint64_t position_ = 0;
};

}  // namespace audio
