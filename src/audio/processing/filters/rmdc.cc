/*
 * Subtracts a slowly following mean from each channel of an interleaved frame, in place. The means
 * carry over between calls, so an object belongs to one stream.
 */
#include "audio/processing/filters/rmdc.h"

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {

DcRemover::DcRemover(size_t channels) : channels_(channels) {
  NEXO_CHECK(channels == 1 || channels == 2);
}

template <typename T>
void DcRemover::Remove(std::span<T> frame) {
  const size_t frames = frame.size() / channels_;
  // Leaves the means alone and avoids dividing by zero below.
  if (frames == 0) return;
  for (size_t channel = 0; channel < channels_; ++channel) {
    float sum = 0;
    for (size_t i = channel; i < frame.size(); i += channels_) sum += frame[i];
    // The smoothed mean is subtracted, not the frame's own, which would jump at frame borders.
    Smooth(means_[channel], sum / static_cast<float>(frames), 0.1f);

    const float mean = means_[channel];
    for (size_t i = channel; i < frame.size(); i += channels_) {
      if constexpr (std::floating_point<T>) {
        frame[i] -= mean;
      } else {
        // Removing an offset can push a sample near full scale out of range: -32768 less a mean of
        // 100 must saturate.
        frame[i] = SaturateToInt16(frame[i] - mean);
      }
    }
  }
}

void DcRemover::Process(std::span<int16_t> frame) { Remove(frame); }

void DcRemover::Process(std::span<float> frame) { Remove(frame); }

}  // namespace corvyn_apm
