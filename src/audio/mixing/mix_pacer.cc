#include "audio/mixing/mix_pacer.h"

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
    return due - std::exchange(frames_since_anchor_, due);
  }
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

void MixPacer::RestartStream() {
  stream_start_us_.reset();
  samples_sent_ = 0;
}

int64_t MixPacer::ElapsedMs(int64_t now_us) {
  if (!stream_start_us_) stream_start_us_ = now_us;
  return (now_us - *stream_start_us_) / 1000;
}

}  // namespace audio_process
