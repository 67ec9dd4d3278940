#include "core/push_statistics.h"

#include <algorithm>

namespace avcore {
namespace {

constexpr size_t kRecentValueCount = 10;
constexpr int64_t kSampleIntervalMs = 1000;

int64_t PreEncodeDelay(const VideoPacket& packet) {
  if (packet.capture_time_ms > 0 && packet.encode_begin_ms > packet.capture_time_ms) {
    return packet.encode_begin_ms - packet.capture_time_ms;
  }
  if (packet.fallback_capture_time_ms <= 0) return 0;
  return std::max<int64_t>(packet.encode_begin_ms - packet.fallback_capture_time_ms, 0);
}

}  // namespace

PushDelayStats PushDelayStats::Of(const VideoPacket& packet, int64_t sent_wall_ms) {
  const int64_t before = PreEncodeDelay(packet);
  const int64_t during = packet.encode_cost_ms > 0 ? packet.encode_cost_ms
                                                   : packet.encode_end_ms - packet.encode_begin_ms;
  // A picture that the application encoded has no time to count from.
  const int64_t after = packet.encode_end_ms > 0 ? sent_wall_ms - packet.encode_end_ms : 0;
  return {static_cast<int>(before), static_cast<int>(during), static_cast<int>(after),
          static_cast<int>(before + during + after)};
}

void RecentValues::Sample(int value, int64_t now_ms) {
  if (last_sample_ms_ == 0) last_sample_ms_ = now_ms;
  if (now_ms - last_sample_ms_ < kSampleIntervalMs) return;
  last_sample_ms_ = now_ms;
  if (values_.size() == kRecentValueCount) values_.pop_front();
  values_.push_back(value);
}

std::string RecentValues::ToString() const {
  std::string text = "[";
  for (const int value : values_) {
    if (text.size() > 1) text += ',';
    text += std::to_string(value);
  }
  return text += ']';
}

}  // namespace avcore
