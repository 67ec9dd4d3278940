#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/frame_rate_meter.h"
#include "core/push_statistics.h"
#include "media/packet.h"

namespace zorvnet {
struct NetStats;
}

namespace avcore {

struct VrtcTrackCounters {
  int64_t last_input_us = 0;  // The last packet's time as it arrived.
  int64_t capture_to_send_us = 0;
  int64_t last_sent_ms = 0;  // Since the stream's first packet.
  int64_t sent = 0;
  int64_t send_failures = 0;
  int64_t dropped = 0;  // While the stream waited for a key frame.

  // By the network SDK's last report.
  int loss_percent = 0;
  int bitrate_bps = 0;
  int resend_bitrate_bps = 0;
};

struct VrtcCounters {
  VrtcTrackCounters audio;
  VrtcTrackCounters video;
  int64_t av_pts_diff_ms = 0;  // By how much video is ahead.
  int64_t sent_bytes = 0;
  int64_t upload_duration_us = 0;
  int audio_upload_fps = 0;

  // By the network SDK's last report.
  int video_upload_fps = 0;
  int rtt_ms = 0;
  int sending_bitrate_kbps = 0;
  // For how long the server has acknowledged nothing (no receiver report, no feedback), on this
  // side's clock: long before the signalling gives the connection up.
  int64_t unacknowledged_ms = 0;
  PushDelayStats delay;
};

// The figures of a real-time push. Any thread may call.
class VrtcStatistics {
 public:
  void OnInput(const Packet& packet);
  void OnDropped(const Packet& packet);
  void OnSendResult(const Packet& packet, int64_t time_ms, bool sent);
  void OnGetNetworkStats(const zorvnet::NetStats& stats, int capture_delay_ms);
  // Starts the counts of what was sent again. The bytes, drops and the network's figures stay.
  void ResetAllStatisticsInfo();

  VrtcCounters GetCounters() const;
  // The video frame rate of the last ten seconds: "[25,24,25]".
  std::string GetHistoryString() const;

 private:
  VrtcTrackCounters& TrackOf(const Packet& packet);

  mutable std::mutex mutex_;
  VrtcCounters counters_;
  std::optional<int64_t> first_send_us_;
  RecentValues fps_history_;
  FrameRateMeter audio_rate_;
};

}  // namespace avcore
