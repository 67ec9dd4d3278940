#pragma once

#include <cstdint>
#include <optional>

namespace audio_process {

// Keeps the amount of mixed sound in step with the monotonic clock. One thread at a time.
class MixPacer {
 public:
  static constexpr int kFrameMs = 10;
  // How far the stream may stray from the clock before it is corrected.
  static constexpr int kToleranceMs = 200;

  explicit MixPacer(int sample_rate) : sample_rate_(sample_rate) {}

  // Makes now the time from which an interruption would be made up for.
  void Anchor(int64_t now_ms);
  // Called at each tick: the frames to mix for an interruption that is going on or has just ended.
  int64_t FramesOwed(bool interrupted, int64_t now_ms);

  // How far the sound sent is ahead of the clock. The first call begins the stream.
  int64_t AheadMs(int64_t now_us);
  // Samples per channel that would bring the stream up to the clock; 0 within the tolerance.
  int64_t MissingSamples(int64_t now_us);
  // Called once for each mixed frame. An error within the tolerance may be jitter; but one that has
  // stood for a whole window, left by a stall or by a sound card's own clock, would keep sound and
  // picture apart for good. Returns that error, positive if ahead, once; otherwise 0.
  int64_t TakeStandingErrorMs(int64_t now_us);
  void CountSent(int64_t samples_per_channel) { samples_sent_ += samples_per_channel; }
  void RestartStream();

 private:
  static constexpr int kWindowMs = 2000;
  static constexpr int kStandingToleranceMs = 2 * kFrameMs;

  // The range of `AheadMs` since `start_ms`.
  struct Window {
    int64_t start_ms;
    int64_t least_ms;
    int64_t most_ms;
  };

  int64_t ElapsedMs(int64_t now_us);

  const int sample_rate_;

  int64_t anchor_ms_ = 0;
  int64_t frames_since_anchor_ = 0;
  std::optional<int64_t> last_interrupted_tick_ms_;

  std::optional<int64_t> stream_start_us_;
  int64_t samples_sent_ = 0;
  std::optional<Window> window_;
};

}  // namespace audio_process
