/*
 * Turns normalised samples back to 16 bits for a queue, and delays interleaved sound through a
 * ring buffer.
 */
#include "audio/effects/sample_buffers.h"

#include "audio/processing/dsp/sample_math.h"

namespace audio {

void PutNormalized(std::span<const float> samples, SampleQueue& queue) {
  for (const float sample : samples) {
    queue.Put(corvyn_apm::SaturateToInt16(sample * corvyn_apm::kFullScale));
  }
}

size_t SampleDelay::SetFrames(size_t frames, size_t channels) {
  return delay_ = std::min(frames, kMaxDelay / channels) * channels;
}

size_t SampleDelay::SetMilliseconds(float ms, int sample_rate, size_t channels) {
  return SetFrames(static_cast<size_t>(std::max(0.f, sample_rate * ms / 1000)), channels);
}

void SampleDelay::Process(std::span<int16_t> samples) {
  for (int16_t& sample : samples) {
    line_.Push(sample);
    // The push comes first, so 1 is the sample just stored and a delay of 0 passes the sound
    // unchanged.
    sample = line_.Tap(delay_ + 1);
  }
}

}  // namespace audio
