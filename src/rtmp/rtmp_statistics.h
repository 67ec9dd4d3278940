// What the RTMP pusher plugin measures for the application's statistics and for bitrate control.

#pragma once

#include <cstdint>
#include <deque>

#include "core/push_statistics.h"

namespace avcore {

// A time stamp that has no value yet.
inline constexpr int64_t kUnsetTimestamp = -11111;

// The counters of one kind of media.
struct RtmpTrackCounters {
  // These last as long as the plugin.
  int64_t bytes_sent = 0;
  int64_t send_time_us = 0;
  int64_t drops = 0;

  // These start again with each push.
  struct ThisPush {
    int64_t queue_length = 0;  // Just after the last packet was queued.
    int64_t last_source_time_us = 0;
    int64_t last_rebased_ms = 0;
    int64_t last_queued_ms = 0;
    int64_t last_attempted_ms = 0;
    int64_t capture_delay_us = 0;  // From capture to arrival at the plugin.
    int64_t sends = 0;
    // Among them, those of the connection that the server has not yet acknowledged receiving.
    int64_t unacknowledged = 0;
    int64_t send_failures = 0;
    int largest_packet = 0;
  } push;
};

struct RtmpCounters {
  RtmpTrackCounters audio;
  RtmpTrackCounters video;

  int64_t bytes_received = 0;
  int64_t bytes_sent = 0;
  int64_t first_sent_ms = kUnsetTimestamp;
  int64_t longest_span_sent_ms = 0;
  int drop_events = 0;
  int reconnections = 0;  // Runs of attempts, each begun by a lost connection.
  int reconnection_attempts = 0;
  PushDelayStats delay;  // Of the last picture sent.
  // For how long the bytes sent on the connection have waited with none reaching the server; 0
  // while none waits, and while there is no connection.
  int64_t unanswered_ms = 0;

  // These start again with each push.
  int64_t last_key_frame_ms = 0;
  int last_packet_size = 0;
  int64_t av_gap_ms = 0;  // How far the video sent is ahead of the audio sent.
};

// The bitrate of one kind of media, over the current second and over up to 20 s. Not thread-safe.
class SentBitrate {
 public:
  void Add(int size, int64_t now_us);

  // In bit/s; 0 after a second without a packet.
  int CurrentRate(int64_t now_us) const;
  // In bit/s, counting only the whole seconds of the window; -1 if the history is shorter.
  // Unless -1, `first_sample` is set to where in the history the window begins.
  int LatestRate(int64_t window_us, size_t* first_sample = nullptr) const;
  size_t samples() const { return history_.size(); }

  void ClearHistory() { history_.clear(); }

 private:
  struct Sample {
    int64_t time_us;
    int64_t total_bytes;
  };

  void AddToWindow(int size, int64_t now_us);
  int WindowRate(int64_t now_us) const;

  int64_t window_start_us_ = 0;
  int64_t window_bytes_ = 0;
  int64_t last_send_us_ = 0;
  int last_window_rate_ = 0;
  std::deque<Sample> history_;
};

}  // namespace avcore
