#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/processing/dsp/fifo.h"

namespace audio {

// The reverberation of a room, for one channel at up to 48000 Hz: a pre-delay, eight damped combs
// side by side, four all-passes in a row, and a tone control, mixed with the dry sound.
class RoomReverb {
 public:
  static constexpr int kPresetCount = 8;

  // Starts with preset 1.
  explicit RoomReverb(int sample_rate);

  // Presets count from 1; any other gives `kEffectBadArgument`. The tail rings on across a change.
  int ResetPreMode(int preset);
  void Process(std::span<int16_t> samples);

 private:
  static constexpr size_t kMaxDelay = 2048;

  // A delay whose length can change while it runs.
  struct Loop {
    float Read() const { return storage[position]; }
    void WriteAndStep(float value);

    std::array<float, kMaxDelay> storage = {};
    size_t length = 0;
    size_t position = 0;
  };

  struct Comb {
    Loop loop;
    float damped = 0;
  };

  struct OnePole {
    float Process(float input);

    float b0 = 0;
    float b1 = 0;
    float a1 = 0;
    float last_input = 0;
    float last_output = 0;
  };

  void SetPreDelay(size_t samples);
  void SetRoomScale(double scale);
  void SetTone(double low_percent, double high_percent);
  float Reverberate(float input);

  const int sample_rate_;
  float feedback_ = 0;
  float damping_ = 0;
  float wet_gain_ = 0;
  float dry_gain_ = 0;
  corvyn_apm::Fifo<float> pre_delay_{2 * kMaxDelay};
  std::array<Comb, 8> combs_;
  std::array<Loop, 4> all_passes_;
  OnePole high_pass_;
  OnePole low_pass_;
};

}  // namespace audio
