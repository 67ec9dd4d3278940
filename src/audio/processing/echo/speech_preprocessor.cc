/*
 * Scales the spectrum of a block band by band to cut the echo left in it, and judges whether the
 * block is speech. Run windows the newest samples, transforms them, tracks a noise floor, weighs
 * each band's power against the echo estimate, and overlap-adds the result into the same block.
 * Nearly every step reads state from earlier blocks, so blocks must come in order. The tracked
 * noise does not enter the gains; it is only handed to the echo source.
 */
#include "audio/processing/echo/speech_preprocessor.h"

#include <cmath>
#include <cstdio>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/dsp/windows.h"

namespace corvyn_apm {
namespace {

// Beyond the last threshold in MinimumWindow and the point where 1 / blocks_ drops under 0.03, so
// holding the count here changes nothing and keeps it from overflowing.
constexpr int kMaxCountedBlocks = 20000;
constexpr float kMaxResidualEcho = 1e9f * kAecBlockLength;
constexpr float kMaxSnr = 100;
constexpr float kMaxControlledSample = 28000;

// (Gamma(1.25) 1F1(-0.25; 1; -i/2))^2
constexpr auto kHypergeometricTable = [] {
  constexpr double kGamma = 0.9064025;
  std::array<float, 21> table;
  for (size_t i = 0; i < table.size(); ++i) {
    double term = 1;
    double sum = 0;
    for (int n = 0; n < 60; ++n) {
      sum += term;
      // Each term follows from the last by the factor (a + n) z / (n + 1)^2, with a = -0.25 and z
      // = -i/2. Entry i thus belongs to theta = i/2, and the table ends at theta = 10.
      term *= (n - 0.25) * (-0.5 * static_cast<double>(i)) / Square(n + 1);
    }
    table[i] = static_cast<float>(Square(kGamma * sum));
  }
  return table;
}();

// The blocks over which the noise floor is the least power seen: short at first, so that the
// estimate settles soon, then longer the more blocks have gone by.
int MinimumWindow(int blocks) {
  constexpr struct { int blocks_below, window; } kWindows[] = {{100, 15}, {1000, 50}, {10000, 150}};
  constexpr int kLongestWindow = 300;
  for (const auto& [blocks_below, window] : kWindows) {
    if (blocks < blocks_below) return window;
  }
  return kLongestWindow;
}

}  // namespace

float HypergeometricGain(float theta) {
  // Negated so that NaN is caught as well.
  if (!(theta >= 0)) return 1;
  // This bound also keeps i + 1 inside the table. Below it, theta = 1.3 gives 2.6, so i = 2 and
  // the fraction is 0.6.
  if (2 * theta >= kHypergeometricTable.size() - 1) return 1 + 0.1296f / theta;
  const auto i = static_cast<size_t>(2 * theta);
  const float fraction = 2 * theta - static_cast<float>(i);
  return std::lerp(kHypergeometricTable[i], kHypergeometricTable[i + 1], fraction) /
         std::sqrt(theta + 0.0001f);
}

SpeechPreprocessor::SpeechPreprocessor(int rate)
    : block_seconds_(kAecBlockLength / static_cast<float>(rate)),
      window_(PowerComplementaryWindow(kAecFftSize)),
      bank_(kAecBlockLength, rate) {}

void SpeechPreprocessor::Configure(const Settings& settings) {
  if (settings.voice_activity != settings_.voice_activity) {
    std::fprintf(stderr, "warning: %s\n", "Voice activity detection is approximate");
  }
  settings_ = settings;
  settings_.speech_start = std::clamp(settings.speech_start, 0.f, 1.f);
  settings_.speech_continue = std::clamp(settings.speech_continue, 0.f, 1.f);
  settings_.gain_level = std::clamp(settings.gain_level, 1.f, kFullScale);
  // With neither rate negative, the lower limit in UpdateControlGain cannot pass the upper one,
  // which std::clamp requires.
  settings_.gain_increment_db = std::abs(settings.gain_increment_db);
  settings_.gain_decrement_db = std::abs(settings.gain_decrement_db);
}

bool SpeechPreprocessor::Run(AecPcmBlock& block) {
  blocks_ = std::min(blocks_ + 1, kMaxCountedBlocks);
  UpdateEchoNoise();

  ShiftIn(input_, block);
  AecWindow spectrum;
  ApplyWindow(window_, input_, spectrum);
  fft_.Forward(spectrum, spectrum);
  AecBins power;
  PowerSpectrum(spectrum, power);
  std::copy_n(power.begin(), power_.size(), power_.begin());

  TrackMinimum();
  TrackNoise();
  ComputeGains();
  if (settings_.gain_control) UpdateControlGain();
  Synthesize(spectrum, block);

  if (!settings_.voice_activity) return true;
  // Between the two thresholds the last answer stands: with the defaults, 0.3 prolongs speech but
  // does not start it.
  was_speech_ = speech_probability_ > settings_.speech_start ||
                (was_speech_ && speech_probability_ > settings_.speech_continue);
  return was_speech_;
}

void SpeechPreprocessor::UpdateEchoNoise() {
  if (echo_ == nullptr) {
    echo_noise_ = {};
    return;
  }
  if (mode_ == NlpMode::kPreprocessorLeakScaled) {
    residual_echo_ = echo_->GetResidual();
  } else if (mode_ == NlpMode::kPreprocessorLight || mode_ == NlpMode::kPreprocessor ||
             mode_ == NlpMode::kPreprocessorNearEndFriendly) {
    // TrackNoise runs later in the block, so this is the noise as of the block before.
    residual_echo_ = echo_->GetResidualDt(noise_);
  }
  // Only the first bin is tested, but a negative, huge or NaN value there discards the whole
  // spectrum.
  if (!(residual_echo_[0] >= 0 && residual_echo_[0] < kMaxResidualEcho)) residual_echo_ = {};
  for (size_t i = 0; i < echo_noise_.size(); ++i) {
    // Rises at once but falls by at most 40% a block: after 100, silence gives 60, then 36.
    echo_noise_[i] = std::max(0.6f * echo_noise_[i], residual_echo_[i]);
  }
}

void SpeechPreprocessor::TrackMinimum() {
  const bool window_ends = ++blocks_in_minimum_ > MinimumWindow(blocks_);
  if (window_ends) blocks_in_minimum_ = 0;
  for (size_t i = 0; i < power_.size(); ++i) {
    const bool at_edge = i == 0 || i == power_.size() - 1;
    float& smoothed = smoothed_power_[i];
    Smooth(smoothed, at_edge ? power_[i] : (power_[i - 1] + 2 * power_[i] + power_[i + 1]) / 4,
           0.2f);
    // At the end of a window the minimum is taken from the running one, which then restarts at the
    // current power, so a floor that has risen can replace an old low. This line must read the
    // running minimum before the next overwrites it.
    minimum_[i] = std::min(window_ends ? running_minimum_[i] : minimum_[i], smoothed);
    running_minimum_[i] = window_ends ? smoothed : std::min(running_minimum_[i], smoothed);
  }
}

void SpeechPreprocessor::TrackNoise() {
  const float rate = std::max(0.03f, 1 / static_cast<float>(blocks_));
  for (size_t i = 0; i < power_.size(); ++i) {
    // Power over 2.5 times the minimum counts as signal, and the noise may then only fall. For a
    // minimum of 10, a smoothed power of 30 is signal and 20 is not.
    const bool signal_present = 0.4f * smoothed_power_[i] > minimum_[i];
    if (!signal_present || power_[i] < noise_[i]) Smooth(noise_[i], power_[i], rate);
  }
}

void SpeechPreprocessor::ComputeGains() {
  const Bands power = bank_.BandPower(power_);
  const Bands echo = bank_.BandPower(echo_noise_);
  if (blocks_ == 1) clean_power_ = power;

  Bands power_gains;
  for (size_t b = 0; b < power.size(); ++b) {
    float posterior = kMaxSnr;
    float prior = kMaxSnr;
    if (echo[b] > kAecEpsilon) {
      // Trust in the current block runs from 0.1 to 0.99 as the last clean estimate outgrows the
      // echo. With clean power 300, echo 100 and power 200, trust is about 0.6, the posterior 1,
      // the prior about 1.8 and the Wiener gain about 0.64.
      const float trust = 0.1f + 0.89f * Square(clean_power_[b] / (clean_power_[b] + echo[b]));
      posterior = std::min(power[b] / echo[b] - 1, kMaxSnr);
      prior = std::min(trust * std::max(posterior, 0.f) + (1 - trust) * clean_power_[b] / echo[b],
                       kMaxSnr);
    }
    Smooth(smoothed_prior_[b], prior, 0.3f);
    const float wiener = prior / (prior + 1);
    power_gains[b] = Square(std::min(wiener * HypergeometricGain(wiener * (1 + posterior)), 1.f));
    Smooth(clean_power_[b], power_gains[b] * power[b], 0.8f);
  }
  const float mean_prior = Mean(smoothed_prior_);
  // Ranges from 0.1 to just under 0.999. The default start threshold of 0.35 is passed at a mean
  // prior of about 0.058, and 0.2 at about 0.019.
  speech_probability_ = 0.1f + 0.899f * mean_prior / (mean_prior + 0.15f);

  bank_.Interpolate(power_gains, gains_);
  // Replaced only here, so that the speech probability and the clean estimate stay current while
  // suppression is off.
  if (!settings_.denoise) gains_.fill(1);
}

void SpeechPreprocessor::UpdateControlGain() {
  // The window halves the power, and the bins hold half of the spectrum.
  const float rms = 2 * std::sqrt(Sum(power_));
  // Pauses leave loudness and gain as they were. Since rms is at least 1 past this point, the
  // first update also makes loudness_ nonzero before it divides.
  if (speech_probability_ <= settings_.speech_start || rms < 1) return;
  Smooth(loudness_, rms, loudness_ == 0 ? 1 : 0.02f);

  const float wanted = std::min(settings_.gain_level / loudness_, settings_.max_gain);
  const auto factor = [&](float db_per_second) {
    return DbToAmplitude(db_per_second * block_seconds_);
  };
  control_gain_ = std::clamp(wanted, control_gain_ / factor(settings_.gain_decrement_db),
                             control_gain_ * factor(settings_.gain_increment_db));
}

void SpeechPreprocessor::Synthesize(AecWindow& spectrum, AecPcmBlock& block) {
  for (size_t i = 0; i < spectrum.size(); ++i) {
    // Index 0 is bin 0, then two values share each bin: 1 and 2 take gain 1, 3 and 4 gain 2. The
    // last value would fall past the end and takes the last gain.
    spectrum[i] *= gains_[std::min((i + 1) / 2, gains_.size() - 1)];
  }
  AecWindow samples;
  fft_.Inverse(spectrum, samples);
  if (settings_.gain_control) {
    const auto [lowest, highest] = std::ranges::minmax(samples);
    // The limit holds for this block alone and leaves control_gain_ untouched: a peak of 14000
    // allows at most 2. The 1 avoids dividing by zero on silence.
    const float gain =
        std::min(control_gain_, kMaxControlledSample / std::max({-lowest, highest, 1.f}));
    for (float& sample : samples) sample *= gain;
  }
  ApplyWindow(window_, samples, samples);
  for (size_t i = 0; i < kAecBlockLength; ++i) {
    // The lower bound keeps the output range symmetric, without -32768.
    block[i] = SaturateToInt16(std::max(overlap_[i] + samples[i], -32767.f));
  }
  std::ranges::copy(NewerHalf(samples), overlap_.begin());
}

}  // namespace corvyn_apm
