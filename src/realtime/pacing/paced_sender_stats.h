#pragma once

#include <cstdint>
#include <string>

#include "realtime/pacing/packet_queue.h"

namespace rtqos {

// The pacer's state, and its traffic in the period since it was last asked. The general queue of
// the single-queue mode is not covered.
struct PacedSenderStats {
  struct Queue {
    int64_t oldest_age_ms = 0;
    int64_t queue_time_ms = 0;
    int64_t queued_bytes = 0;
    paced_sender::Traffic in;
    paced_sender::Traffic out;  // Sent or dropped.
  };

  int64_t oldest_packet_age_ms = 0;
  Queue audio;
  Queue audio_retransmission;
  Queue video;
  Queue video_retransmission;
  Queue screen;
  Queue screen_retransmission;
  int64_t padding_bytes = 0;
  int64_t sent_bytes = 0;  // Padding, and all that left the queues.
  int64_t pacing_bitrate_kbps = 0;
  int64_t congestion_window_bytes = 0;
  int64_t outstanding_bytes = 0;
};

// Logs one line and returns it. Its rates assume a period of one second.
std::string StatsToString(const PacedSenderStats& stats);

}  // namespace rtqos
