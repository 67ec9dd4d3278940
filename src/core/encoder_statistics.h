#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "media/packet.h"

namespace avcore {

// What the engine learns of a video encoder's output.
struct EncoderRealtimeInfo {
  int width = 0;
  int height = 0;
  int configured_fps = 0;
  int target_bitrate_kbps = 0;

  int64_t duration_us = 0;  // From the first frame's time stamp to the last one's.
  int64_t frame_count = 0;
  int measured_fps = 0;
  int64_t measured_bitrate_bps = 0;

  int last_qp = 0;
  bool is_software_encoder = false;
};

// Derives those figures from the packets alone, as is needed for video that the application has
// encoded itself. Any thread may call.
class ExternVideoPacketInfo {
 public:
  ExternVideoPacketInfo(int fps, int max_bitrate_kbps);

  // Parameter sets are not counted.
  void AddPacket(int size_bytes, int width, int height, int64_t pts_us, FrameKind kind);
  void SetTargetBitrate(int kbps);

  // Measures the rates anew if more than a second has passed since they last were.
  EncoderRealtimeInfo GetRealtimeInfo();

 private:
  std::mutex mutex_;
  EncoderRealtimeInfo info_;
  std::optional<int64_t> first_pts_us_;
  int64_t period_start_ms_;
  int64_t period_frames_ = 0;
  int64_t period_bits_ = 0;
};

}  // namespace avcore
