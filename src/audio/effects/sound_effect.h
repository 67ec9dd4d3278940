#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/processing/debug/module_log.h"

namespace audio {

// The voice effects of one microphone. Each channel runs by itself through those of these stages
// that are on: room reverb, pitch and tempo, equaliser, echo, phaser, tremolo, vibrato, gain. All
// start off, and keep their history when the modes change.
//
// The operations return 0, or -2 for an argument out of range, and then change nothing. It has no
// lock: one thread at a time.
class SoundEffect {
 public:
  static constexpr size_t kMaxBlockSamples = 2048;  // Of all channels.

  // Null unless the sound is mono or stereo at 8, 16, 24, 32, 44.1 or 48 kHz.
  static std::unique_ptr<SoundEffect> Create(int sample_rate, size_t channels);
  // Redirects the log lines of every instance. Null restores standard output.
  static void SetLogCallback(corvyn_apm::LogSink sink);

  ~SoundEffect();

  // Each mode replaces the one before, and also any reverb mode.
  //   0 none       2 high     4 metallic              6 hall   8 vibrato
  //   1 low        3 higher   5 low, metallic, rough  7 echo   9 low in a large room
  int SetVoiceChangerPreMode(int mode);
  // 0 for none, or room 1 to 8.
  int SetReverbPreMode(int mode);
  // Equaliser curve 1 to 11. From then on the equaliser stays on, and blocks must last 10 ms.
  int SetBeautifyPreMode(int mode);
  // In percent, kept within -50 and 100. They last until the next voice-changer mode.
  void SetTempoChange(float percent);
  void SetRateChange(float percent);

  // Takes interleaved samples; `output` may be the same memory. While the pitch stage is on, a
  // block may give no samples, or when slowed down twice as many: then a block of more than half
  // of kMaxBlockSamples is refused, since its output could not be held. What does not fit in
  // `output` is lost.
  int Process(std::span<const int16_t> input, std::span<int16_t> output, size_t& output_count);
  // Drops what the pitch stage has not finished.
  void Clear();
  // Samples that come out for each one that goes in.
  float GetInputOutputSampleRatio() const;

 private:
  struct Channel;

  SoundEffect(int sample_rate, size_t channels);

  void RunStages(Channel& channel) const;

  const int sample_rate_;
  std::vector<std::unique_ptr<Channel>> channels_;
  unsigned stages_ = 0;  // A bit for each one that is on.
  float output_gain_ = 1;
};

}  // namespace audio
