/*
 * Applies three in-place effects: an echo that feeds on its own output, a short modulated delay
 * behind an equaliser, and a swinging gain. The first two read their delay line before pushing the
 * current sample, so the shortest usable delay is 1. What they store carries over from block to
 * block.
 */
#include "audio/effects/delay_effects.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/effects/effect_support.h"

namespace audio {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// The phaser's bands are laid out for this rate, and move with the real one.
constexpr int kPhaserEqualizerRate = 44100;
constexpr std::array kPhaserBandGains = {0.25f, 0.25f, 0.25f, 0.125f, 0.5f,
                                         0.5f,  1.f,   0.5f,  1.f,    1.f};

constexpr float kTremoloMeanGain = 0.7f;

}  // namespace

void Echo::SetParams(int sample_rate, float delay_seconds, float mix) {
  outputs_.Clear();
  // At least 1, as the current output does not exist yet when the line is read. 0.3 s at 44100
  // gives 13230.
  delay_ = static_cast<size_t>(std::clamp<float>(sample_rate * delay_seconds, 1, kMaxDelay));
  mix_ = mix;
}

void Echo::Process(std::span<int16_t> samples) {
  for (int16_t& sample : samples) {
    sample = ClipSymmetric((1 - mix_) * sample + mix_ * outputs_.Tap(delay_));
    // Storing the mixed output makes the echo repeat: at a mix of 0.5, a lone 1000 comes out as
    // 500, then 250, then 125.
    outputs_.Push(sample);
  }
}

Phaser::Phaser() : equalizer_(kPhaserEqualizerRate) {
  equalizer_.SetBandGains(kPhaserBandGains);
  SetParams({});
}

bool Phaser::SetParams(const Params& params) {
  const long delay = std::lround(params.sample_rate * params.delay_seconds);
  const long depth = std::lround(params.sample_rate * params.depth_seconds);
  if (depth > delay) {
    AEM_LOG("delay greater than basic delay !!!");
    return false;
  }
  // `Process` reads up to delay + depth + 2 samples back. The check above keeps the shortest read
  // at 1, since the swing never exceeds the delay.
  if (depth < 0 || delay + depth + 2 > long{kMaxDelay}) return false;
  delay_ = delay;
  depth_ = depth;
  cycles_per_sample_ = params.modulation_hz / params.sample_rate;
  feedback_ = params.feedback;
  return true;
}

void Phaser::Process(std::span<int16_t> samples) {
  equalizer_.Process(samples);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double swing = depth_ == 0 ? 0 : depth_ * std::sin(i * kTwoPi * cycles_per_sample_);
    const double delay = delay_ + 1 + swing;
    const auto whole = static_cast<size_t>(delay);
    // Interpolates between neighbouring samples: a delay of 574.25 takes three quarters of tap 574
    // and one quarter of tap 575.
    const auto output =
        static_cast<int16_t>(std::lerp(line_.Tap(whole), line_.Tap(whole + 1), delay - whole));
    // `last_output_` still holds the previous sample's output here; it is replaced on the next
    // line.
    line_.Push(ClipSymmetric(last_output_ * feedback_ + samples[i]));
    samples[i] = last_output_ = output;
  }
}

void Tremolo::SetParams(int sample_rate, float hz, float depth) {
  cycles_per_sample_ = static_cast<double>(hz) / sample_rate;
  depth_ = depth;
}

void Tremolo::Process(std::span<int16_t> samples) {
  for (int16_t& sample : samples) {
    // In double precision: a float would turn the sine into steps within minutes.
    const double phase = kTwoPi * cycles_per_sample_ * static_cast<double>(position_++);
    // A depth of 0.5 moves the gain between 0.2 and 1.2, so loud samples can reach the clip.
    sample = ClipSymmetric(sample * (std::sin(phase) * depth_ + kTremoloMeanGain));
  }
}

}  // namespace audio
