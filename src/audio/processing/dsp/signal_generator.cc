#include "audio/processing/dsp/signal_generator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// The sum of twelve uniform values has unit variance, and peaks far above its amplitude.
constexpr int kGaussianDraws = 12;
constexpr float kGaussianHeadroomDb = 10;

}  // namespace

void SignalGenerator::Configure(const Config& config) {
  config_ = config;
  const float headroom = config.type == SignalType::kGaussianNoise ? kGaussianHeadroomDb : 0;
  // A level whose amplitude no float holds gives the largest one, and the step loses its whole
  // turns (the same sine): no sample is then an infinite amplitude times a sine of 0, or the sine
  // of a phase stepped beyond a float's range, both of which are no number.
  amplitude_ = std::min(DbToAmplitude(config.level_db - headroom) * kFullScale,
                        std::numeric_limits<float>::max());
  if (config.type == SignalType::kSine) {
    phase_step_ =
        static_cast<float>(std::fmod(kTwoPi * config.frequency_hz / config.sample_rate, kTwoPi));
  }
}

void SignalGenerator::Reset() {
  seed_ = kInitialSeed;
  phase_ = 0;
  phase_started_ = false;
}

template <typename Emit>
void SignalGenerator::Run(size_t count, size_t channels, Emit emit) {
  if (config_.type == SignalType::kSine && !phase_started_) {
    phase_ = config_.start_phase;
    phase_started_ = true;
  }
  for (size_t i = 0; i + channels <= count; i += channels) {
    const float value = NextValue();
    for (size_t channel = 0; channel < channels; ++channel) emit(i + channel, value);
  }
  phase_ = static_cast<float>(std::fmod(phase_, kTwoPi));
}

void SignalGenerator::Generate(std::span<int16_t> out) {
  Run(out.size(), config_.channels == 1 ? 1 : 2,
      [&](size_t i, float value) { out[i] = SaturateToInt16(value); });
}

void SignalGenerator::Generate(std::span<float> out) {
  Run(out.size(), 1, [&](size_t i, float value) { out[i] = value; });
}

void SignalGenerator::Process(std::span<const int16_t> in, std::span<int16_t> out) {
  NEXO_CHECK(out.size() >= in.size());
  const bool multiply = config_.multiply && config_.type == SignalType::kSine;
  Run(in.size(), config_.channels == 1 ? 1 : 2, [&](size_t i, float value) {
    const float sample = in[i];
    out[i] = SaturateToInt16(multiply ? sample * value : sample + value);
  });
}

float SignalGenerator::NextValue() {
  switch (config_.type) {
    case SignalType::kGaussianNoise: {
      float sum = 0;
      for (int i = 0; i < kGaussianDraws; ++i) sum += NextUniform();
      return (sum - kGaussianDraws / 2) * amplitude_;
    }
    case SignalType::kUniformNoise:
      return (2 * NextUniform() - 1) * amplitude_;
    case SignalType::kSine:
      phase_ += phase_step_;
      return std::sin(phase_) * amplitude_;
  }
  return 0;
}

float SignalGenerator::NextUniform() {
  constexpr uint32_t kModulus = 1 << 20;
  seed_ = (seed_ * 2045 + 1) % kModulus;
  return static_cast<float>(seed_) / kModulus;
}

void UniformRandomArray(std::span<int16_t> values, uint32_t& seed) {
  for (int16_t& value : values) {
    seed = (seed * 69069 + 1) & 0x7FFFFFFF;
    value = static_cast<int16_t>(seed >> 16);
  }
}

}  // namespace corvyn_apm
