/*
 * Adds room and echo to interleaved blocks, one sample at a time, with a separate history for each
 * channel. The reverb sums parallel combs and passes the sum through all-passes; the echo reads
 * its lines at a delay that a sine may move. Configure sets the delays in samples, so it must come
 * before Process. Each line is read before the current sample is pushed, so a tap of n means n
 * samples ago.
 */
#include "audio/effects/voice_change_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/effects/effect_support.h"
#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace audio {
namespace {

constexpr std::array kCombMs = {30, 35, 40, 45};
constexpr float kMaxAllPassMs = 5;
constexpr float kAllPassGain = 0.7f;
constexpr float kLargestEcho = std::numeric_limits<float>::max();

}  // namespace

void CombReverb::Configure(const Config& config) {
  NEXO_CHECK(config.channels == 1 || config.channels == 2);
  // The first all-pass is the longer, so this bounds both: 5 ms at 48000 Hz is 240 samples, which
  // is kMaxAllPassDelay.
  NEXO_CHECK(config.all_pass_ms[0] <= kMaxAllPassMs);
  NEXO_CHECK(config.all_pass_ms[0] > config.all_pass_ms[1] && config.all_pass_ms[1] > 0);
  config_ = config;
  for (size_t i = 0; i < kCombs; ++i) {
    comb_delays_[i] = config.sample_rate * kCombMs[i] / 1000;
    // The gain of one trip, chosen so that the trips within reverberation_ms multiply to 0.001, or
    // -60 dB. For 1300 ms the 30 ms comb gets about 0.85 and the 45 ms comb 0.79, so all die away
    // together.
    comb_gains_[i] = std::pow(10.f, -3.f * kCombMs[i] / config.reverberation_ms);
  }
  NEXO_CHECK(comb_delays_.back() <= kMaxCombDelay);
  for (size_t i = 0; i < all_pass_delays_.size(); ++i) {
    all_pass_delays_[i] = static_cast<size_t>(config.all_pass_ms[i] * config.sample_rate / 1000);
  }
}

void CombReverb::Clear() { channels_ = {}; }

void CombReverb::Process(std::span<int16_t> samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = ProcessSample(i, samples[i], config_.dry_gain, config_.wet_gain);
  }
}

void CombReverb::Process(std::span<int16_t> samples, std::span<const float> dry_gains,
                         std::span<const float> wet_gains) {
  for (size_t i = 0; i < samples.size(); ++i) {
    const size_t frame = i / config_.channels;
    samples[i] = ProcessSample(i, samples[i], dry_gains[frame], wet_gains[frame]);
  }
}

int16_t CombReverb::ProcessSample(size_t index, int16_t input, float dry_gain, float wet_gain) {
  Channel& channel = channels_[index % config_.channels];
  float signal = 0;
  for (size_t i = 0; i < kCombs; ++i) {
    DelayLine<float>& outputs = channel.combs[i].outputs;
    const size_t delay = comb_delays_[i];
    // kDirect lets the sound through at once; the other form lets it out first after the comb's
    // delay.
    const float fed = config_.comb_form == CombForm::kDirect ? input : channel.inputs.Tap(delay);
    const float output = FlushTiny(fed + comb_gains_[i] * outputs.Tap(delay));
    outputs.Push(output);
    signal += output;
  }
  // Kept up in either form, and only after all combs have read it.
  channel.inputs.Push(input);

  for (size_t i = 0; i < all_pass_delays_.size(); ++i) {
    auto& [inputs, outputs] = channel.all_passes[i];
    const size_t delay = all_pass_delays_[i];
    const float output = kAllPassGain * (signal - outputs.Tap(delay)) + inputs.Tap(delay);
    inputs.Push(signal);
    signal = FlushTiny(output);
    outputs.Push(signal);
  }
  return corvyn_apm::SaturateToInt16(dry_gain * input + wet_gain * signal);
}

void ModulatedEcho::Configure(const Config& config) {
  config_ = config;
  delay_ = static_cast<size_t>(config.sample_rate * config.delay_ms / 1000);
  NEXO_CHECK(config.channels == 1 || config.channels == 2);
  // Without a swing any delay below the longest will do, 0 too: the echo then comes a sample
  // after its sound.
  NEXO_CHECK(delay_ < kMaxDelay && (config.depth_ms == 0 || config.depth_ms < config.delay_ms));
  modulator_.Configure({.type = corvyn_apm::SignalType::kSine,
                        .sample_rate = config.sample_rate,
                        .frequency_hz = config.modulation_hz});
  // The amplitude is in samples, ready to add to delay_. At 48000 Hz, 13 ms and 11 ms give 624 ±
  // 528, so taps from 96 to 1152.
  modulator_.set_amplitude(config.sample_rate * config.depth_ms / 1000);
}

void ModulatedEcho::Clear() {
  channels_ = {};
  modulator_.Reset();
}

void ModulatedEcho::Process(std::span<int16_t> samples) {
  const bool modulated = config_.depth_ms > 0;
  const float dry_gain = modulated ? config_.dry_gain : 1;
  swings_.assign(samples.size() / config_.channels, 0);
  if (modulated) modulator_.Generate(swings_);

  for (size_t i = 0; i < swings_.size() * config_.channels; ++i) {
    auto& [inputs, echoes] = channels_[i % config_.channels];
    // A tap of 0 would read the oldest slot of the line instead of the latest value.
    const auto delay = static_cast<size_t>(std::max(1.f, delay_ + swings_[i / config_.channels]));
    // A feedback of 1 or more makes the echo grow for as long as it runs; it is held to a finite
    // number, so that it dies away again once the feedback is less.
    const float echo =
        std::clamp(FlushTiny(inputs.Tap(delay) + config_.feedback * echoes.Tap(delay)),
                   -kLargestEcho, kLargestEcho);
    // Stored before the mix overwrites it, so that the echo is made from dry sound.
    inputs.Push(samples[i]);
    echoes.Push(echo);
    samples[i] = corvyn_apm::SaturateToInt16(dry_gain * samples[i] + config_.wet_gain * echo);
  }
}

}  // namespace audio
