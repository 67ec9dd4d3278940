/*
 * Converts blocks between 16-bit and float samples, splits and joins stereo, and measures levels
 * and correlation. Sum, Dot and AddScaled take four floats at a time and finish the remainder
 * singly; the float Mean and NormalizedCorrelation build on them. The conversions check the output
 * length, while the stereo, Dot and AddScaled loops leave matching lengths to the caller.
 */
#include "audio/processing/dsp/sample_math.h"

#include <cmath>
#include <numeric>

#include "audio/processing/dsp/lanes.h"
#include "base/checks.h"
#include "media/audio_kernels.h"

namespace corvyn_apm {

std::span<int16_t> FloatToInt16(std::span<const float> in, std::span<int16_t> out) {
  NEXO_CHECK(out.size() >= in.size());
  std::ranges::transform(in, out.begin(), [](float sample) { return SaturateToInt16(sample); });
  return out.first(in.size());
}

std::span<float> Int16ToFloat(std::span<const int16_t> in, std::span<float> out) {
  NEXO_CHECK(out.size() >= in.size());
  // A float holds each int16_t exactly, so nothing is rounded or rescaled.
  std::ranges::copy(in, out.begin());
  return out.first(in.size());
}

void SplitStereo(std::span<const int16_t> interleaved, std::span<int16_t> left,
                 std::span<int16_t> right) {
  // A trailing odd sample is left out: 7 inputs fill 3 places on each side.
  for (size_t i = 0; i < interleaved.size() / 2; ++i) {
    left[i] = interleaved[2 * i];
    right[i] = interleaved[2 * i + 1];
  }
}

std::span<int16_t> JoinStereo(std::span<const int16_t> left, std::span<const int16_t> right,
                              std::span<int16_t> interleaved) {
  for (size_t i = 0; i < left.size(); ++i) {
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = right[i];
  }
  return interleaved.first(2 * left.size());
}

int16_t PeakAbs(std::span<const int16_t> samples) { return audio_spl_max_abs_value_w16(samples); }

float Sum(std::span<const float> values) {
  // Four partial sums are joined at the end, so rounding can differ from adding in order. Ten
  // values take two vector steps and two single ones.
  return SumOverLanes<Float4>(values.size(),
                              [&]<typename V>(V, size_t i) { return Load<V>(&values[i]); });
}

float Mean(std::span<const float> values) {
  NEXO_CHECK(!values.empty());
  return Sum(values) / static_cast<float>(values.size());
}

float Mean(std::span<const int16_t> samples) {
  NEXO_CHECK(!samples.empty());
  // Integer addition stays exact; a float total could round above 2^24, which 513 samples of 32767
  // already pass.
  const int64_t sum = std::accumulate(samples.begin(), samples.end(), int64_t{0});
  return static_cast<float>(sum) / static_cast<float>(samples.size());
}

float MeanAbs(std::span<const float> samples) {
  NEXO_CHECK(!samples.empty());
  float sum = 0;
  for (const float sample : samples) sum += std::abs(sample);
  return sum / static_cast<float>(samples.size());
}

float Dot(std::span<const float> a, std::span<const float> b) {
  return SumOverLanes<Float4>(
      a.size(), [&]<typename V>(V, size_t i) { return Load<V>(&a[i]) * Load<V>(&b[i]); });
}

float NormalizedCorrelation(std::span<const float> a, std::span<const float> b) {
  // Two energies of 1e20 would overflow a float product, but 1e40 fits a double.
  const double energies = static_cast<double>(Energy(a)) * Energy(b.first(a.size()));
  return static_cast<float>(Dot(a, b) / std::sqrt(energies));
}

void AddScaled(std::span<const float> in, float gain, std::span<float> out) {
  ForEachLanes<Float4>(in.size(), [&]<typename V>(V, size_t i) {
    Store(&out[i], Load<V>(&out[i]) + gain * Load<V>(&in[i]));
  });
}

}  // namespace corvyn_apm
