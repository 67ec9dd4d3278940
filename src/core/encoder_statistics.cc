/*
 * Adds up frames and bits as packets arrive and turns them into rates only when a reader asks. One
 * lock covers packets, target and reading, so a returned copy is consistent.
 */
#include "core/encoder_statistics.h"

#include <utility>

#include "os/clock.h"

namespace avcore {
namespace {

constexpr int64_t kMeasuringPeriodMs = 1000;

}  // namespace

ExternVideoPacketInfo::ExternVideoPacketInfo(int fps, int max_bitrate_kbps)
    : info_{.configured_fps = fps, .target_bitrate_kbps = max_bitrate_kbps},
      period_start_ms_(os::MonotonicMillis()) {}

void ExternVideoPacketInfo::AddPacket(int size_bytes, int width, int height, int64_t pts_us,
                                      FrameKind kind) {
  if (kind == FrameKind::kParameterSets) return;
  const std::lock_guard lock(mutex_);
  if (!first_pts_us_) first_pts_us_ = pts_us;
  info_.width = width;
  info_.height = height;
  info_.duration_us = pts_us - *first_pts_us_;
  ++info_.frame_count;
  ++period_frames_;
  period_bits_ += int64_t{8} * size_bytes;
}

void ExternVideoPacketInfo::SetTargetBitrate(int kbps) {
  const std::lock_guard lock(mutex_);
  info_.target_bitrate_kbps = kbps;
}

EncoderRealtimeInfo ExternVideoPacketInfo::GetRealtimeInfo() {
  const std::lock_guard lock(mutex_);
  const int64_t elapsed_ms = os::MonotonicMillis() - period_start_ms_;
  // An earlier reader gets the previous rates, which are zero before the first measurement. For 50
  // frames and 250000 bytes in 2000 ms, the results are 50 * 1000 / 2000 = 25 frames a second and
  // 2000000 * 1000 / 2000 = 1000000 bit/s.
  if (elapsed_ms > kMeasuringPeriodMs) {
    info_.measured_fps = static_cast<int>(std::exchange(period_frames_, 0) * 1000 / elapsed_ms);
    info_.measured_bitrate_bps = std::exchange(period_bits_, 0) * 1000 / elapsed_ms;
    period_start_ms_ += elapsed_ms;
  }
  return info_;
}

}  // namespace avcore
