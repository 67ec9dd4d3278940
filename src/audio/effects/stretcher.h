#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/effects/sample_buffers.h"

namespace soundtouch {
class SoundTouch;
}

namespace audio {

// SoundTouch for 16-bit samples. It starts neutral, and its output comes late and in bursts.
class Stretcher {
 public:
  Stretcher(int sample_rate, size_t channels);
  ~Stretcher();

  // In percent.
  void SetTempoChange(float change);
  void SetRateChange(float change);
  // As a ratio of frequencies.
  void SetPitch(float pitch);
  void SetPitchSemitones(float semitones);
  // Replaces the library's automatic window lengths with short ones that suit speech.
  void UseSpeechWindows();

  // Takes whole frames and appends all that has become ready, as far as `output` has room.
  void Process(std::span<const int16_t> input, SampleQueue& output);
  void Clear();

  // Samples that come out for each one that goes in.
  double OutputRatio() const;

 private:
  const size_t channels_;
  const std::unique_ptr<soundtouch::SoundTouch> sound_touch_;
};

}  // namespace audio
