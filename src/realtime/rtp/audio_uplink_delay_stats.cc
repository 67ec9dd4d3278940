#include "realtime/rtp/audio_uplink_delay_stats.h"

#include <algorithm>
#include <numeric>

#include "base/time_utils.h"

namespace rtqos {
namespace {

constexpr int64_t kWindowMs = 1000;
constexpr int64_t kCleanupIntervalMs = 5000;
// So many frames without a packet are taken never to get one.
constexpr size_t kStalePendingFrames = 3;

}  // namespace

AudioUplinkDelayStats& AudioUplinkDelayStats::Instance() {
  static auto* const instance = new AudioUplinkDelayStats;
  return *instance;
}

void AudioUplinkDelayStats::RecordCaptureTime(uint32_t rtp_timestamp, int64_t capture_time_ms) {
  const std::lock_guard lock(lock_);
  pending_[rtp_timestamp] = capture_time_ms;
}

void AudioUplinkDelayStats::RekeyCaptureTime(uint32_t timestamp_offset, uint32_t rtp_timestamp) {
  if (timestamp_offset == 0) return;
  const std::lock_guard lock(lock_);
  if (const auto node = pending_.extract(rtp_timestamp)) {
    pending_[rtp_timestamp + timestamp_offset] = node.mapped();
  }
}

void AudioUplinkDelayStats::OnPacketSent(uint32_t rtp_timestamp, int64_t send_time_ms,
                                         uint32_t ssrc) {
  const int64_t now_ms = rtc::NowMillis();
  const std::lock_guard lock(lock_);
  const auto node = pending_.extract(rtp_timestamp);
  if (!node) return;
  delays_.push_back(static_cast<int32_t>(send_time_ms - node.mapped()));
  if (now_ms - window_start_ms_ < kWindowMs) return;
  if (window_start_ms_ != 0) CloseWindow(ssrc, now_ms);
  window_start_ms_ = now_ms;
}

void AudioUplinkDelayStats::CloseWindow(uint32_t ssrc, int64_t now_ms) {
  const auto [min, max] = std::ranges::minmax(delays_);
  const int64_t sum = std::accumulate(delays_.begin(), delays_.end(), int64_t{0});
  stats_ = {std::max(max, 0), min, static_cast<int32_t>(sum / std::ssize(delays_)), ssrc};
  delays_.clear();

  if (now_ms - cleanup_time_ms_ < kCleanupIntervalMs) return;
  cleanup_time_ms_ = now_ms;
  if (pending_.size() >= kStalePendingFrames) pending_.clear();
}

AudioUplinkDelayStats::Stats AudioUplinkDelayStats::GetStats() const {
  const std::lock_guard lock(lock_);
  return stats_;
}

void AudioUplinkDelayStats::Reset() {
  const std::lock_guard lock(lock_);
  pending_.clear();
  delays_.clear();
  stats_ = {};
  window_start_ms_ = 0;
  cleanup_time_ms_ = 0;
}

}  // namespace rtqos
