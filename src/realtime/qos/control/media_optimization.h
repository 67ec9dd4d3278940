#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "realtime/common/engine_shared_state.h"
#include "realtime/qos/control/frame_dropper.h"

namespace rtqos {

// Measures a video stream's frame rate and bitrate, and runs its frame dropper. Any thread.
class MediaOptimization {
 public:
  explicit MediaOptimization(const EngineSharedState& state) : frame_dropper_(state) {}

  // Restarts the dropper. A maximum of 0 is none.
  void SetEncodingParameters(uint32_t max_bps, uint32_t target_bps, uint32_t frame_rate);
  void SetTargetBitrate(uint32_t target_bps);
  void EnableFrameDropper(bool enable);

  // Reports with the same timestamp are parts of one frame.
  void OnEncodedFrame(uint32_t timestamp_ms, size_t length, bool key_frame);
  // Once for each frame: whether to drop the next.
  bool DropFrame();

  uint32_t InputFrameRate();
  // Over the last second.
  int32_t SentFrameRate();
  int32_t SentBitrate();

 private:
  struct EncodedFrame {
    uint64_t bytes;
    uint32_t timestamp_ms;
    int64_t completed_ms;
  };

  uint32_t MeasureInputFrameRate(int64_t now_ms);
  void PurgeOldFrames(int64_t now_ms);

  std::mutex lock_;
  FrameDropper frame_dropper_;
  uint32_t max_bps_ = 0;
  float user_frame_rate_ = 0;
  float incoming_frame_rate_ = 0;    // 0 until it is known.
  std::deque<int64_t> arrivals_ms_;  // Newest first.
  std::deque<EncodedFrame> frames_;  // Oldest first.
};

}  // namespace rtqos
