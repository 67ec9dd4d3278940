#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/effects/sample_buffers.h"
#include "audio/effects/stretcher.h"

namespace audio {

struct TempoPitchParams {
  float tempo_change = 0;  // Percent.
  float pitch = 1;         // A ratio of frequencies.
  float rate_change = 0;   // Percent.
};

// Changes the pitch, tempo and rate of one channel, and cuts the result into blocks of the
// caller's length. New settings keep what is buffered.
class TempoPitch {
 public:
  explicit TempoPitch(int sample_rate);

  void SetParams(const TempoPitchParams& params);
  void SetTempoChange(float percent) { stretcher_.SetTempoChange(percent); }
  void SetRateChange(float percent) { stretcher_.SetRateChange(percent); }

  // Replaces `samples` with a block of the same length, with none while too little is ready, or
  // with two if the sound is being slowed down.
  void Process(std::vector<int16_t>& samples);
  // Finished samples are still delivered.
  void Clear() { stretcher_.Clear(); }

  float GetInputOutputSampleRatio() const { return static_cast<float>(stretcher_.OutputRatio()); }
  // Whether a block may come back twice as long.
  bool SlowsDown() const;

 private:
  static constexpr size_t kQueueSamples = 4096;

  Stretcher stretcher_;
  SampleQueue finished_{kQueueSamples};
};

}  // namespace audio
