/*
 * Feeds far-end audio to the core in blocks, hands it the near-end frames to cancel, and works out
 * how far the two lie apart. A near-end frame passes from Process, through a gathering step at 8
 * kHz, into one of two paths: the extended one starts as soon as far-end audio has come, the
 * normal one may first wait for a steady delay. Both correct the known delay through FollowDelay.
 * Progress is kept in state_, which Init replaces as a whole, so Init must succeed before audio is
 * accepted. Every processed frame ends in a health check that can empty the far buffer.
 */
#include "audio/processing/echo/echo_cancellation_corvyn.h"

#include <cmath>
#include <utility>

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

constexpr int kBlock = kAecBlockLength;
constexpr int kMaxCardRate = 96000;
constexpr int kMaxDelayMs = 500;
constexpr int kFrameMs = 10;
// Limits, in blocks, the far-end audio kept at start-up, however long the settled delay is.
constexpr int kMaxStartBlocks = 62;
// The count has to exceed this, so a correction takes 26 frames in a row outside the range.
constexpr int kFramesForDelayChange = 25;
constexpr int kFramesBeforeSkew = 25;
constexpr float kMinSkew = 0.001f;

// Counted in calls of Process, which makes 5 seconds when each call carries 10 ms.
constexpr int kHealthPeriodFrames = 500;
// So many more far frames than near frames in one period, and as many blocks waiting.
constexpr int kRunawayFrames = 21;

bool IsFrameLength(size_t length) {
  return length == kAecFrameLength || length == kAecFrameLength / 2;
}
bool IsSwitch(int value) { return value == 0 || value == 1; }

// The reported average leans towards the upper mean: 20 and 10 give 0.7 * 20 + 0.3 * 10 = 17. If
// either is still unknown, so is the average. A minimum that has not dropped below
// -kNoEchoStatistic is also reported as unknown. Fractions are cut off, not rounded.
AecLevel ToLevel(const EchoStatistic& statistic) {
  const bool known =
      statistic.upper_mean > kNoEchoStatistic && statistic.average > kNoEchoStatistic;
  const float average = 0.7f * statistic.upper_mean + 0.3f * statistic.average;
  return {.instant = static_cast<int>(statistic.instant),
          .average = static_cast<int>(known ? average : kNoEchoStatistic),
          .max = static_cast<int>(statistic.max),
          .min = static_cast<int>(statistic.min < -kNoEchoStatistic ? statistic.min
                                                                    : kNoEchoStatistic)};
}

}  // namespace

int CorvynAec::Init(int near_rate, int card_rate) {
  // Both rates are checked before anything is changed, so a refused call leaves a running
  // canceller as it was.
  const std::optional<BandLayout> layout = BandLayoutFor(near_rate);
  if (!layout || card_rate < 1 || card_rate > kMaxCardRate) return kAecBadParameter;

  near_rate_ = near_rate;
  card_rate_ = card_rate;
  core_.Init(*layout);
  // Reads the settings of the core, so it has to follow core_.Init. Only the normal filter in
  // delay-agnostic mode skips the start-up phase and cancels from the first frame.
  state_ = {.starting = core_.settings().extended_filter || !core_.settings().delay_agnostic};
  skew_estimator_ = SkewEstimator(card_rate);
  for (Fifo<float>* queue : {&far_queue_, &input_at_8khz_, &output_at_8khz_}) queue->Clear();
  // Comes last because it needs near_rate_ to be set and writes into the fresh state_. It puts the
  // default configuration in force, so a caller's own must be set again after Init.
  return SetConfig({});
}

int CorvynAec::SetConfig(const AecConfig& config) {
  if (near_rate_ == 0) return kAecNotInitialized;
  if (!IsSwitch(config.skew_mode)) return kAecBadParameter;
  state_.skew_mode = config.skew_mode == 1;

  // The range test relies on the order of the enumerators: a mode added outside these two ends
  // would be refused.
  const auto mode = static_cast<NlpMode>(config.nlp_mode);
  if (mode < NlpMode::kPreprocessorLight || mode > NlpMode::kPreprocessorLeakScaled ||
      !IsSwitch(config.metrics_mode) || !IsSwitch(config.delay_logging)) {
    return kAecBadParameter;
  }
  core_.SetConfig(mode, config.metrics_mode == 1, config.delay_logging == 1);
  return kAecOk;
}

int CorvynAec::BufferFarend(std::span<const float> far) {
  if (far.data() == nullptr) return kAecNullPointer;
  if (near_rate_ == 0) return kAecNotInitialized;
  if (!IsFrameLength(far.size())) return kAecBadParameter;

  // Declared outside the branch because `far` may view this buffer until the samples have been
  // queued.
  std::array<float, 2 * kAecFrameLength + 1> resampled;
  if (compensating()) far = state_.resampler.Resample(far, state_.skew, resampled);
  state_.far_started = true;
  ++state_.far_frames;
  // Counts the samples after resampling, as that is what the core will get. Samples that do not
  // fill a block wait in far_queue_ for the next call but are counted here already.
  core_.SetSystemDelay(core_.SystemDelay() + static_cast<int>(far.size()));
  far_queue_.Put(far);
  for (AecBlock block; far_queue_.Get(block);) core_.BufferFarendBlock(block);
  return kAecOk;
}

// With far_started cleared, the extended path lets near-end frames through untouched until
// BufferFarend is called again.
void CorvynAec::ResetFarend() {
  state_.far_started = false;
  core_.ResetFarendBuffer();
}

int CorvynAec::Process(FloatBands& frame, int delay_ms, int skew) {
  if (near_rate_ == 0) return kAecNotInitialized;
  if (!IsFrameLength(frame.length())) return kAecBadParameter;

  // A negative delay is handled as 0. The frame is still processed, and the caller gets the
  // warning below, as for a delay above 500 ms; that warning replaces the result of the
  // processing.
  const int usable_delay = std::max(delay_ms, 0);
  const int result = near_rate_ == 8000 ? ProcessAt8kHz(frame, usable_delay, skew)
                                        : ProcessFrame(frame, usable_delay, skew);
  WatchHealth(frame[0]);
  return delay_ms < 0 || delay_ms > kMaxDelayMs ? kAecBadParameterWarning : result;
}

// The core needs 160 samples, which is 20 ms here.
int CorvynAec::ProcessAt8kHz(FloatBands& frame, int delay_ms, int skew) {
  int result = kAecOk;
  // With calls of 80 samples, the first finds no whole frame and puts out silence. The second
  // completes 160 samples and puts out the first 80 of them, and the third the rest, so the output
  // runs 10 ms late.
  input_at_8khz_.Put(frame[0]);
  if (FloatBands whole({1, kAecFrameLength}); input_at_8khz_.Get(whole[0])) {
    result = ProcessFrame(whole, delay_ms, skew);
    output_at_8khz_.Put(whole[0]);
  }
  output_at_8khz_.GetOrZero(frame[0]);
  return result;
}

int CorvynAec::ProcessFrame(FloatBands& frame, int delay_ms, int skew) {
  if (!core_.settings().extended_filter) return ProcessNormal(frame, delay_ms, skew);
  ProcessExtended(frame, delay_ms);
  return kAecOk;
}

// The long filter tolerates a rough alignment, so it starts at once and moves reluctantly.
void CorvynAec::ProcessExtended(FloatBands& frame, int delay_ms) {
  // A delay of 500 ms or more is not believed and becomes 10 ms, while the normal path caps it
  // instead.
  state_.delay_in_card = delay_ms < kMaxDelayMs ? delay_ms : kFrameMs;
  if (!state_.far_started) return;
  ++state_.near_frames;

  // Runs once, on the first frame after far-end audio has arrived. At a delay of 40 ms and a rate
  // factor of 2 the target is 40 * 8 * 2 = 640 samples. The overhead is negative when less than
  // that is buffered.
  if (std::exchange(state_.starting, false)) {
    const int startup_size_ms = std::max(state_.delay_in_card, kFrameMs);
    const int target_delay = SamplesIn(startup_size_ms);
    const int overhead_elements = (core_.SystemDelay() - target_delay) / kBlock;
    APM_LOG(
        "[core] target_delay = %d, startup_size_ms = %d, self->rate_factor = %d, sysdelay = %d, "
        "overhead_elements = %d\n",
        target_delay, startup_size_ms, rate_factor(), core_.SystemDelay(), overhead_elements);
    core_.MoveFarendBlocks(overhead_elements);
  }

  // Follows the delay only while the far buffer falls at least one block short of it.
  if (SamplesIn(state_.delay_in_card) - core_.SystemDelay() >= kBlock) {
    const auto current = static_cast<float>(DelayAfterThisFrame());
    const std::optional<int> filtered = state_.filtered_delay;
    // The first value counts half, later ones move the average by a twentieth: 400 followed by 600
    // gives 380 + 30 = 410.
    FollowDelay(filtered ? 0.95f * static_cast<float>(*filtered) + 0.05f * current : current / 2,
                {.upper = 384, .lower = 128, .margin = 256});
  }
  core_.ProcessFrame(frame, state_.known_delay);
}

int CorvynAec::ProcessNormal(FloatBands& frame, int delay_ms, int skew) {
  // One frame is added after the cap, so the value ranges from 10 to 510 ms.
  state_.delay_in_card = std::min(delay_ms, kMaxDelayMs) + kFrameMs;
  const bool skew_ok = !state_.skew_mode || UpdateSkew(skew, frame.length());

  // During start-up the frame is left uncancelled, including the frame on which start-up ends.
  if (state_.starting) {
    StartUpNormal(static_cast<int>(frame.length()) / SamplesIn(kFrameMs));
  } else {
    int current = DelayAfterThisFrame();
    // The echo cannot come before its cause: skip ahead in the far end.
    if (current < kBlock) current += core_.MoveFarendBlocks(1) * kBlock;
    // Reacts faster than the extended path, with a fifth of each new value, and climbs from 0 on
    // the first frame.
    FollowDelay(0.8f * static_cast<float>(state_.filtered_delay.value_or(0)) +
                    0.2f * static_cast<float>(current),
                {.upper = 224, .lower = 96, .margin = 160});
    core_.ProcessFrame(frame, state_.known_delay);
  }
  return skew_ok ? kAecOk : kAecBadParameterWarning;
}

bool CorvynAec::UpdateSkew(int raw_skew, size_t frame_length) {
  // The first 25 readings are dropped without a warning.
  if (state_.skew_frames < kFramesBeforeSkew) {
    ++state_.skew_frames;
    return true;
  }
  const std::optional<float> estimate = skew_estimator_.Update(raw_skew);
  // Turns the estimate into a fraction of the card samples in one frame. With 160 samples, a card
  // at 48000 and a near end at 16000 Hz, a frame is 480 card samples, so an estimate of 4.8 gives
  // 0.01. Without an estimate the skew is 0, resampling stops and the caller is warned.
  const float rate_ratio = static_cast<float>(card_rate_) / static_cast<float>(near_rate_);
  const float skew = estimate.value_or(0) / (static_cast<float>(frame_length) * rate_ratio);
  state_.resampling = std::abs(skew) >= kMinSkew;
  state_.skew = std::clamp(skew, SkewResampler::kMinSkew, SkewResampler::kMaxSkew);
  return estimate.has_value();
}

// Settles on three quarters of the delay once it has been steady for 60 ms, or after half a second.
// `blocks` is the number of 10 ms in a frame.
void CorvynAec::CheckDelayStability(int blocks) {
  const int delay = state_.delay_in_card;
  // The first delay of a run is the reference for the whole run, so a slow drift ends it as well
  // as a jump.
  if (state_.stable_frames == 0) {
    state_.first_delay = delay;
    state_.stable_sum = 0;
  }
  // The tolerance is a fifth of the present delay but at least 8 ms. After a first delay of 100,
  // 120 still counts (20 < 24) and 130 does not (30 > 26).
  if (std::abs(state_.first_delay - delay) < std::max(0.2 * delay, 8.0)) {
    state_.stable_sum += delay;
    ++state_.stable_frames;
  } else {
    state_.stable_frames = 0;
  }

  // The time limit goes first, and uses the latest delay alone: 40 ms at rate factor 1 gives 3
  // blocks.
  if (++state_.checked_frames * blocks > 50) {
    state_.start_blocks = delay * rate_factor() * 3 / 40;
  } else if (state_.stable_frames * blocks >= 6) {
    // Uses the mean of the run. Six frames of 40 ms at rate factor 1 sum to 240 ms or 1920
    // samples, and 3 * 1920 / (4 * 6) = 240 samples are three quarters of 320.
    state_.start_blocks = 3 * SamplesIn(state_.stable_sum) / (4 * kBlock * state_.stable_frames);
  }
}

void CorvynAec::StartUpNormal(int blocks) {
  if (!state_.start_blocks) CheckDelayStability(blocks);
  if (!state_.start_blocks) return;
  // With 10 blocks buffered and 3 wanted, 7 are skipped. If fewer than wanted are buffered,
  // start-up goes on until the far end has caught up; the settled size is not measured again.
  const int overhead =
      core_.SystemDelay() / kBlock - std::min(*state_.start_blocks, kMaxStartBlocks);
  if (overhead < 0) return;
  core_.MoveFarendBlocks(overhead);
  state_.starting = false;
}

// The part of the reported delay that the far buffer does not account for.
int CorvynAec::DelayAfterThisFrame() const {
  // For 50 ms at rate factor 2 with 480 samples buffered: 800 - 480 + 320 = 640, or 639 while the
  // far end is being resampled.
  return SamplesIn(state_.delay_in_card) - core_.SystemDelay() +
         static_cast<int>(kAecFrameLength) * rate_factor() - (compensating() ? 1 : 0);
}

// Moves the known delay in rare steps, since each step shifts the far end under an adapted filter.
// With the normal rule, a filtered delay of 400 against a known 0 differs by more than 224; once
// that has lasted, the known delay becomes 400 - 160 = 240. The difference is then 160, the middle
// of the range, which clears the count.
void CorvynAec::FollowDelay(float filtered_delay, const DelayRule& rule) {
  const int filtered = SaturateToInt16(std::max(filtered_delay, 0.f));
  state_.filtered_delay = filtered;
  const int difference = filtered - state_.known_delay;
  const int last = std::exchange(state_.last_difference, difference);
  // The previous difference must agree, so a single leap across the whole range is not counted. A
  // known delay of 0 cannot be shortened, hence the last test for too_long.
  const bool too_short = difference > rule.upper && last >= rule.lower;
  const bool too_long = difference < rule.lower && last <= rule.upper && state_.known_delay > 0;
  state_.change_frames = too_short || too_long ? state_.change_frames + 1 : 0;
  if (state_.change_frames > kFramesForDelayChange) {
    state_.known_delay = std::max(filtered - rule.margin, 0);
  }
}

void CorvynAec::WatchHealth(std::span<const float> output) {
  Int16Band samples;
  state_.running_peak = std::max<int>(state_.running_peak, PeakAbs(FloatToInt16(output, samples)));
  if (++state_.period_frames < kHealthPeriodFrames) return;
  state_.period_frames = 0;
  // Publishes the peak of the finished period, so GetInfo reports a value that stands still for
  // 500 calls.
  state_.output_peak = std::exchange(state_.running_peak, 0);

  // It is the growth of the gap within the period that matters, not its size. Enough blocks must
  // also be waiting, or a reset would gain nothing.
  const int gap = state_.far_frames - state_.near_frames;
  if (gap - std::exchange(state_.last_frame_gap, gap) >= kRunawayFrames &&
      core_.FarendBlocksReadable() >= kRunawayFrames) {
    ResetFarend();
    state_.far_frames = state_.near_frames = 0;
    APM_LOG("there is bigger diff far buffer reset");
  }
}

std::optional<AecMetricsReport> CorvynAec::GetMetrics() const {
  if (near_rate_ == 0) return std::nullopt;
  const EchoStats& stats = core_.GetEchoStats();
  const AecLevel loss = ToLevel(stats.return_loss);
  const AecLevel enhancement = ToLevel(stats.return_loss_enhancement);
  constexpr auto kUnknown = static_cast<int>(kNoEchoStatistic);
  // The total is the sum of the two averages, such as 6 + 14 = 20, repeated in all four fields; it
  // has no extremes of its own.
  const int total = loss.average > kUnknown && enhancement.average > kUnknown
                        ? loss.average + enhancement.average
                        : kUnknown;
  return AecMetricsReport{.total_loss = {total, total, total, total},
                          .return_loss = loss,
                          .return_loss_enhancement = enhancement,
                          .linear_attenuation = ToLevel(stats.linear_attenuation),
                          .divergent_fraction = stats.divergent_fraction};
}

// Can be called before Init, when the metrics are a default record. Which part reports the end of
// start-up depends on the NLP mode.
AecInfo CorvynAec::GetInfo() const {
  const AecSettings& settings = core_.settings();
  const EchoSuppressor& suppressor = core_.suppressor();
  return {.delay_index = static_cast<int>(suppressor.delay_index()),
          .echo_state = suppressor.echo_state(),
          .suppression_gain = suppressor.mean_gain(),
          .mdf_reset_count = core_.mdf().reset_count(),
          .metrics = GetMetrics().value_or(AecMetricsReport{}),
          .metrics_enabled = core_.metrics_enabled(),
          .delay_logging = core_.delay_logging(),
          .delay_agnostic = settings.delay_agnostic,
          .extended_filter = settings.extended_filter,
          .refined_filter = settings.refined_filter,
          .partitions = settings.partitions,
          .divergence_count = suppressor.divergence_count(),
          .mdf_mode = settings.use_mdf,
          .output_peak = state_.output_peak,
          .frame_gap = state_.far_frames - state_.near_frames,
          .free_far_blocks = static_cast<int>(core_.free_far_blocks()),
          .start_up_done = settings.nlp_mode == NlpMode::kPreprocessor
                               ? core_.mdf().residual_estimator().start_up_done()
                               : suppressor.start_up_done()};
}

}  // namespace corvyn_apm
