#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace rtqos {

// How long audio frames wait between capture and the network, over windows of a second. All audio
// streams share Instance(). Any thread.
class AudioUplinkDelayStats {
 public:
  // Of the last closed window.
  struct Stats {
    int32_t max_delay_ms = 0;
    int32_t min_delay_ms = -1;
    int32_t avg_delay_ms = 0;
    uint32_t ssrc = 0;  // Of the packet that closed it.
  };

  static AudioUplinkDelayStats& Instance();

  // Before the frame goes to its RTP module.
  void RecordCaptureTime(uint32_t rtp_timestamp, int64_t capture_time_ms);
  // For a frame whose packets carry its timestamp plus an offset.
  void RekeyCaptureTime(uint32_t timestamp_offset, uint32_t rtp_timestamp);
  // Only a recorded frame's first packet counts.
  void OnPacketSent(uint32_t rtp_timestamp, int64_t send_time_ms, uint32_t ssrc);

  Stats GetStats() const;
  void Reset();

 private:
  void CloseWindow(uint32_t ssrc, int64_t now_ms);

  mutable std::mutex lock_;
  std::map<uint32_t, int64_t> pending_;  // Capture times by RTP timestamp.
  std::vector<int32_t> delays_;
  Stats stats_;
  int64_t window_start_ms_ = 0;
  int64_t cleanup_time_ms_ = 0;
};

}  // namespace rtqos
