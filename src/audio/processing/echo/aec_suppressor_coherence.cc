// The suppressor that keeps what the near end has in common with the linear output, and removes
// what it has in common with the far end.

#include <cmath>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/echo/aec_suppressor.h"

namespace corvyn_apm {
namespace {

// By NLP mode. The gentle and the moderate gains use those of modes 0 and 1.
constexpr float kMinOverdrive[] = {1, 2, 5};
constexpr float kMinExtendedOverdrive[] = {3, 6, 15};
// Natural logs of the gain to reach; -6.9 is about ln(0.001).
constexpr float kTargetLogSuppression[] = {-6.9f, -11.5f, -18.4f};

// The bins that decisions rest on, at 8 kHz.
constexpr size_t kPreferredStart = 16;
// Start and size are both divided by the rate factor to stay on the same frequencies: bins 16 to
// 127 at a factor of 1, bins 8 to 63 at 2.
constexpr size_t kPreferredSize = 112;
constexpr int kDelayUpdateBlocksAt8kHz = 10;
constexpr int kNearSpeechLevel = 400;

// Works on a copy because nth_element reorders its input. Takes 1 to kAecBins values. For 112
// values and a fraction of 0.75 the index is 0.75 * 111 = 83.25, cut to 83.
float Quantile(std::span<const float> values, float fraction) {
  AecBins copy{};
  const auto end = std::ranges::copy(values, copy.begin()).out;
  const auto nth =
      copy.begin() + static_cast<int>(fraction * static_cast<float>(values.size() - 1));
  std::nth_element(copy.begin(), nth, end);
  return *nth;
}

// A level of 400 and a value of 800 give 380 + 40 = 420.
int SmoothedLevel(int level, float value) {
  return SaturateToInt16(0.95f * static_cast<float>(level) + 0.05f * value);
}

}  // namespace

// Pushes one spectrum per call, so it must run exactly once per block or the delay index would
// point at the wrong one.
const Spectrum& EchoSuppressor::AlignedFarSpectrum(const AecWindow& far) {
  far_history_.Push(WindowedSpectrum(far));
  if (++state_.blocks_since_delay_update >= kDelayUpdateBlocksAt8kHz * settings_.rate_factor) {
    state_.blocks_since_delay_update = 0;
    // With the multi-delay filter in use, the index is left to set_delay_index().
    if (!settings_.use_mdf) state_.delay_index = filter_.PartitionDelay();
  }
  return far_history_[state_.delay_index];
}

std::array<float, EchoSuppressor::kGainSets> EchoSuppressor::MinimumOverdrives() const {
  const float* by_mode = settings_.extended_filter ? kMinExtendedOverdrive : kMinOverdrive;
  // In the order of GainSet: full, gentle, moderate. The mode indexes a table of three, so this is
  // for the coherence modes only.
  return {by_mode[static_cast<size_t>(settings_.nlp_mode)], by_mode[0], by_mode[1]};
}

EchoSuppressor::CoherenceGain EchoSuppressor::GainFromCoherence() {
  AecBins near_error, near_far;
  kernels_.coherence(state_.coherence, near_error, near_far);

  const size_t start = kPreferredStart / static_cast<size_t>(settings_.rate_factor);
  const size_t size = kPreferredSize / static_cast<size_t>(settings_.rate_factor);
  const float unlike_far = 1 - Mean(std::span(near_far).subspan(start, size));
  const float like_error = Mean(std::span(near_error).subspan(start, size));
  // Remembers the strongest recent likeness to the far end. TrackOverdrive lets it drift back to
  // 1: from 0.7 at a rate factor of 1 that takes 0.3 / 0.0006 = 500 blocks.
  if (unlike_far < 0.75f) state_.cross_minimum = std::min(state_.cross_minimum, unlike_far);
  // The gap between the two sets of limits is hysteresis: with 0.97 and 0.85 neither branch is
  // taken and the last verdict stands.
  if (like_error > 0.98f && unlike_far > 0.9f) {
    state_.near_only = true;
  } else if (like_error < 0.95f || unlike_far < 0.8f) {
    state_.near_only = false;
  }

  // The exact comparison works because the drift is clamped to 1.
  const bool echo_seen = state_.cross_minimum != 1;
  if (!echo_seen) state_.overdrive_targets = MinimumOverdrives();
  state_.echo_state = echo_seen && !state_.near_only;

  AecBins gain;
  for (size_t k = 0; k < kAecBins; ++k) {
    // With echo about, a bin gets the stricter of the two gains. When only the near end talks,
    // that holds just for bins that resemble the far end: near_error 0.9 and near_far 0.6 give
    // min(0.9, 0.4) = 0.4, but near_far 0.3 leaves 0.9.
    const bool both = echo_seen && (!state_.near_only || near_far[k] > 0.5f);
    const float either = state_.near_only ? near_error[k] : 1 - near_far[k];
    gain[k] = both ? std::min(near_error[k], 1 - near_far[k]) : either;
  }
  if (state_.echo_state == 0) {
    const float feedback = state_.near_only ? like_error : unlike_far;
    return {gain, {.feedback = feedback}, feedback};
  }
  const auto preferred = std::span(gain).subspan(start, size);
  const auto above = std::span(gain).subspan(start + size);
  // At 8 kHz there is no second stretch of bins above the preferred ones.
  const auto high = above.size() >= size ? above.first(size) : preferred.last(size / 2);
  return {gain, {Quantile(preferred, 0.75f), Quantile(high, 0.75f)}, Quantile(preferred, 0.5f)};
}

// Aims the overdrive so that the lowest recent gain would reach the target suppression.
void EchoSuppressor::TrackOverdrive(float low_feedback) {
  // The feedback minimum stays at the last low while the local one drifts up, so a later, less
  // deep low can still trigger new targets.
  if (low_feedback < 0.6f && low_feedback < state_.local_minimum) {
    state_.feedback_minimum = state_.local_minimum = low_feedback;
    // This call already counts it down to 1, so the targets change on the next block unless a new
    // low starts the count again.
    state_.blocks_until_new_targets = 2;
  }
  const auto rate_factor = static_cast<float>(settings_.rate_factor);
  state_.local_minimum = std::min(state_.local_minimum + 0.0008f / rate_factor, 1.f);
  state_.cross_minimum = std::min(state_.cross_minimum + 0.0006f / rate_factor, 1.f);

  if (state_.blocks_until_new_targets > 0 && --state_.blocks_until_new_targets == 0) {
    // Rounding can take a coherence past 1, and the gain below 0.
    const float log_gain = std::log(std::max(state_.feedback_minimum, 0.f) + kAecEpsilon);
    const std::array<size_t, kGainSets> modes = {static_cast<size_t>(settings_.nlp_mode), 0, 1};
    state_.overdrive_targets = MinimumOverdrives();
    for (size_t set = 0; set < kGainSets; ++set) {
      float& target = state_.overdrive_targets[set];
      // Picks the exponent that takes the lowest gain to the target: for 0.1 in mode 0, -6.9 /
      // -2.3 = 3, and 0.1 cubed is 0.001. The minimum is below 0.6 whenever the count runs, which
      // keeps both logs negative.
      target = std::max(target, kTargetLogSuppression[modes[set]] / log_gain);
    }
  }
  for (size_t set = 0; set < kGainSets; ++set) {
    // Rises ten times faster than it falls, so suppression sets in quickly and lets go slowly.
    Smooth(state_.overdrive_scalings[set], state_.overdrive_targets[set], 0.1f, 0.01f);
  }
}

// Takes the gentle gains while the near end is talking, and the full ones otherwise.
AecBins EchoSuppressor::ChooseGain(const AecWindow& far, const Spectrum& error,
                                   std::array<AecBins, kGainSets>& gains) {
  auto& [full, gentle, moderate] = gains;
  for (size_t k = LowBins(); k < kAecBins; ++k) {
    // Above the low bins the gentle gains lean on the moderate ones: 0.5 and 0.1 give 0.05 + 0.09
    // = 0.14.
    gentle[k] = std::max(0.1f * gentle[k] + 0.9f * moderate[k], 0.0025f);
  }
  const bool adapted = mdf_.signals().adapted;
  // The hold comes last in the condition, so its counters advance only while the delay is unknown
  // to the caller and the filter has not adapted.
  if (settings_.delay_agnostic && !adapted && HoldForStartUp(MeanAbs(far))) {
    // `moderate` is left alone, as the near level is measured with it below.
    for (float& gain : full) gain *= Square(gain);
    gentle = full;
  }

  const float level = LowLevel(error, moderate);
  state_.near_level = SmoothedLevel(state_.near_level, level);
  state_.output_level = SmoothedLevel(state_.output_level, level);
  if (state_.near_level <= kNearSpeechLevel || state_.output_level < kNearSpeechLevel) {
    // A second update, with the gains really used. It can hold the output level under the limit
    // and so delay the switch to the gentle gains.
    state_.output_level = SmoothedLevel(state_.output_level, LowLevel(error, full));
    return full;
  }
  for (size_t k = 0; k < kAecBins / 2; ++k) {
    // Echo below a twentieth of the error is taken as none, and the bin passes untouched.
    if (adapted && EchoToError(k) < 0.05f) gentle[k] = 1;
  }
  return gentle;
}

// Replaces `error` by `near` while the filter does more harm than good.
AecBins EchoSuppressor::CoherenceGains(const AecWindow& far, const Spectrum& near,
                                       Spectrum& error) {
  const bool adapted = mdf_.signals().adapted;
  // Before the filter has adapted, the echo magnitude rises fast and falls slowly, so that it errs
  // on the high side.
  TrackEchoMagnitude(mdf_.signals().echo, adapted ? kMagnitudeRate : 0.9f,
                     adapted ? kMagnitudeRate : 0.05f);

  const bool was_diverged = state_.coherence.diverged;
  const float rate = !settings_.extended_filter && settings_.rate_factor == 2 ? 0.07f : 0.1f;
  kernels_.update_coherence(rate, error, near, AlignedFarSpectrum(far), state_.coherence);
  if (state_.coherence.diverged) {
    // Only after the coherence update, which has to see the real filter output to notice when the
    // filter recovers.
    error = near;
    if (!was_diverged) ++state_.divergence_count;
  }

  const CoherenceGain base = GainFromCoherence();
  TrackOverdrive(base.low_feedback);
  std::array<AecBins, kGainSets> gains;
  // The overdrive works in place, so each set starts from its own copy of the base gain.
  for (size_t set = 0; set < kGainSets; ++set) {
    gains[set] = base.gain;
    kernels_.overdrive(base.targets, state_.overdrive_scalings[set], gains[set]);
  }
  return ChooseGain(far, error, gains);
}

}  // namespace corvyn_apm
