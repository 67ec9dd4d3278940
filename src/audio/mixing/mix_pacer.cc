/*
 * Measures two things against the clock, with separate state: the frames due since an anchor,
 * which replace the capture's pace during an interruption, and the samples sent since the stream
 * began, which show drift.
 */
#include "audio/mixing/mix_pacer.h"

#include <algorithm>
#include <utility>

namespace audio_process {

void MixPacer::Anchor(int64_t now_ms) {
  anchor_ms_ = now_ms;
  frames_since_anchor_ = 0;
  last_interrupted_tick_ms_.reset();
}

int64_t MixPacer::FramesOwed(bool interrupted, int64_t now_ms) {
  if (interrupted) {
    last_interrupted_tick_ms_ = now_ms;
    const int64_t due = (now_ms - anchor_ms_) / kFrameMs;
    // Only what was not handed out before is owed: 35 ms after the anchor 3 frames are due, and if
    // 2 were given, 1 is returned. The odd 5 ms count at a later tick.
    return due - std::exchange(frames_since_anchor_, due);
  }
  // Pays for the time since the last interrupted tick; with none since the anchor, this is 0.
  const int64_t owed = (now_ms - last_interrupted_tick_ms_.value_or(now_ms)) / kFrameMs;
  Anchor(now_ms);
  return owed;
}

int64_t MixPacer::AheadMs(int64_t now_us) {
  return samples_sent_ * 1000 / sample_rate_ - ElapsedMs(now_us);
}

int64_t MixPacer::MissingSamples(int64_t now_us) {
  if (-AheadMs(now_us) <= kToleranceMs) return 0;
  return ElapsedMs(now_us) * sample_rate_ / 1000 - samples_sent_;
}

int64_t MixPacer::TakeStandingErrorMs(int64_t now_us) {
  const int64_t ahead_ms = AheadMs(now_us);
  const int64_t elapsed_ms = ElapsedMs(now_us);
  // Beyond the tolerance, `MissingSamples` makes up the whole error.
  if (-ahead_ms > kToleranceMs) {
    window_.reset();
    return 0;
  }
  if (!window_) window_ = {elapsed_ms, ahead_ms, ahead_ms};
  window_->least_ms = std::min(window_->least_ms, ahead_ms);
  window_->most_ms = std::max(window_->most_ms, ahead_ms);
  if (elapsed_ms - window_->start_ms < kWindowMs) return 0;

  // The error that counts is the smallest that held throughout: a range of 30 to 45 returns 30,
  // -45 to -30 returns -30, and -5 to 40 returns 0.
  const Window ended = *std::exchange(window_, std::nullopt);
  if (ended.least_ms > kStandingToleranceMs) return ended.least_ms;
  return -ended.most_ms > kStandingToleranceMs ? ended.most_ms : 0;
}

void MixPacer::RestartStream() {
  window_.reset();
  stream_start_us_.reset();
  samples_sent_ = 0;
}

int64_t MixPacer::ElapsedMs(int64_t now_us) {
  if (!stream_start_us_) stream_start_us_ = now_us;
  return (now_us - *stream_start_us_) / 1000;
}

}  // namespace audio_process
