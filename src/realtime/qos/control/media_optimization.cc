/*
 * Keeps two histories of one stream, when frames arrive and what the encoder has put out, and
 * derives from them the rates that it reports and the frame rate that its dropper works with.
 * DropFrame records an arrival and asks the dropper, while OnEncodedFrame records the output and
 * fills the dropper's bucket. Each public method takes the lock, which is not recursive, and the
 * private ones expect it to be held.
 */
#include "realtime/qos/control/media_optimization.h"

#include <algorithm>

#include "base/time_utils.h"

namespace rtqos {
namespace {

// Leaves at most 88 intervals, so above 44 frames/s the rate is measured over less than the
// two-second window.
constexpr size_t kMaxArrivals = 89;
constexpr int64_t kArrivalWindowMs = 2'000;
constexpr int64_t kSentWindowMs = 1'000;

float Kbps(uint32_t bps) { return static_cast<float>(bps) / 1000; }

}  // namespace

void MediaOptimization::SetEncodingParameters(uint32_t max_bps, uint32_t target_bps,
                                              uint32_t frame_rate) {
  const std::scoped_lock lock(lock_);
  max_bps_ = max_bps;
  user_frame_rate_ = static_cast<float>(frame_rate);
  frame_dropper_.Reset();
  frame_dropper_.SetRates(Kbps(target_bps), user_frame_rate_);
}

void MediaOptimization::SetTargetBitrate(uint32_t target_bps) {
  const std::scoped_lock lock(lock_);
  if (max_bps_ > 0) target_bps = std::min(target_bps, max_bps_);
  frame_dropper_.SetRates(Kbps(target_bps),
                          incoming_frame_rate_ > 0 ? incoming_frame_rate_ : user_frame_rate_);
}

void MediaOptimization::EnableFrameDropper(bool enable) {
  const std::scoped_lock lock(lock_);
  frame_dropper_.Enable(enable);
}

void MediaOptimization::OnEncodedFrame(uint32_t timestamp_ms, size_t length, bool key_frame) {
  const std::scoped_lock lock(lock_);
  const int64_t now_ms = rtc::NowMillis();
  PurgeOldFrames(now_ms);
  // Only the newest frame is compared, so the parts of a frame have to come one after another to
  // be joined.
  if (!frames_.empty() && frames_.back().timestamp_ms == timestamp_ms) {
    frames_.back().bytes += length;
    frames_.back().completed_ms = now_ms;
  } else {
    frames_.push_back({length, timestamp_ms, now_ms});
  }
  if (length > 0) frame_dropper_.Fill(length, !key_frame);
}

bool MediaOptimization::DropFrame() {
  const std::scoped_lock lock(lock_);
  const int64_t now_ms = rtc::NowMillis();
  arrivals_ms_.push_front(now_ms);
  if (arrivals_ms_.size() > kMaxArrivals) arrivals_ms_.pop_back();
  frame_dropper_.Leak(MeasureInputFrameRate(now_ms));
  return frame_dropper_.DropFrame();
}

uint32_t MediaOptimization::InputFrameRate() {
  const std::scoped_lock lock(lock_);
  return MeasureInputFrameRate(rtc::NowMillis());
}

// The estimate stands while there is no recent interval to measure.
uint32_t MediaOptimization::MeasureInputFrameRate(int64_t now_ms) {
  const auto recent = std::ranges::count_if(
      arrivals_ms_, [now_ms](int64_t time_ms) { return now_ms - time_ms <= kArrivalWindowMs; });
  if (const auto intervals = recent - 1; intervals > 0) {
    // With the newest first, this index is the oldest recent arrival: 31 arrivals over 1000 ms
    // give 30 intervals and 30 frames/s.
    const int64_t span_ms = arrivals_ms_.front() - arrivals_ms_[intervals];
    incoming_frame_rate_ =
        span_ms > 0 ? static_cast<float>(intervals) * 1000 / static_cast<float>(span_ms) : 0;
  }
  return static_cast<uint32_t>(incoming_frame_rate_ + 0.5f);
}

int32_t MediaOptimization::SentFrameRate() {
  const std::scoped_lock lock(lock_);
  PurgeOldFrames(rtc::NowMillis());
  if (frames_.empty()) return 0;
  const auto count = static_cast<int32_t>(frames_.size());
  const auto span_ms =
      static_cast<int32_t>(frames_.back().timestamp_ms - frames_.front().timestamp_ms);
  // Counts frames, not intervals, so 30 frames whose timestamps span 957 ms give 31.
  return span_ms > 0 ? count * 1000 / span_ms : count;
}

int32_t MediaOptimization::SentBitrate() {
  const std::scoped_lock lock(lock_);
  const int64_t now_ms = rtc::NowMillis();
  PurgeOldFrames(now_ms);
  if (frames_.empty()) return 0;
  int64_t bits = 0;
  for (const EncodedFrame& frame : frames_) bits += static_cast<int64_t>(frame.bytes) * 8;
  const int64_t span_ms = now_ms - frames_.front().completed_ms;
  // Rounds to the nearest: 1000000 bits over 800 ms give 1250000. If no time has passed, the bits
  // are returned as they are.
  return static_cast<int32_t>(span_ms > 0 ? (bits * 1000 + span_ms / 2) / span_ms : bits);
}

void MediaOptimization::PurgeOldFrames(int64_t now_ms) {
  // Completion times are in order, since only the newest frame's is renewed, so the first recent
  // one ends the search.
  while (!frames_.empty() && now_ms - frames_.front().completed_ms > kSentWindowMs) {
    frames_.pop_front();
  }
}

}  // namespace rtqos
