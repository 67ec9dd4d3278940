#pragma once

#include <cstdint>
#include <string>

namespace avcore {

// What the engine tells a pusher plugin, RTMP or real-time, in `Init`.
struct PusherInitReq {
  int timeout_ms = 3000;
  int retry_count = 15;
  int retry_interval_ms = 1000;
  bool audio_only = false;
  bool video_only = false;
  bool h265 = false;

  // RTMP only. `LivePusherConfig` describes them.
  int64_t pts_max_diff_ms = 300;
  int send_timeout_limit = 10;
  int send_queue_limit = 200;
  int send_queue_keep_count = 40;
  int rtmp_param1 = 30;
  int rtmp_param2 = 1;

  // Real-time only; the RTMP plugin gets its URL with `Start`.
  int audio_sample_rate = 32000;
  int audio_channels = 2;
  int audio_bitrate_bps = 64000;
  int fps = 20;
  int width = 0;
  int height = 0;
  int max_bitrate_bps = 1024 * 1024;
  std::string url = {};
};

}  // namespace avcore
