#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "realtime/common/rtp_packet_sender.h"

namespace rtqos {

// Schedules clusters of packets at a given bitrate, whatever the media budget says, so that their
// feedback shows whether the path carries that bitrate. Used under the pacer's lock.
class BitrateProber {
 public:
  // The bitrate must be positive.
  void AddProbeCluster(int32_t bitrate_bps, int64_t now_ms);
  // Probing starts with the first packet that is large enough to be worth measuring.
  void OnPacketQueued(size_t bytes);
  bool IsProbing() const { return state_ == State::kProbing; }

  // -1 if no probe is due. A probe that is overdue starts its cluster afresh.
  int32_t MsUntilNextProbe(int64_t now_ms);
  void OnProbeBytesSent(int64_t now_ms, int32_t bytes);

  // Only while probing.
  PaceInfo ActivePaceInfo() const { return clusters_.front().pace_info; }
  // What one run of the pacer should send: two milliseconds' worth.
  int32_t MinProbeBytes() const { return ActivePaceInfo().send_bitrate_bps / 4000; }

 private:
  enum class State { kIdle, kProbing, kDrained };

  struct ProbeCluster {
    PaceInfo pace_info;
    int64_t created_ms;
    int64_t time_started_ms = -1;
    int32_t sent_probe_count = 0;
    int32_t sent_probe_bytes = 0;
    int32_t retry_count = 0;
  };

  static int64_t NextProbeTime(const ProbeCluster& cluster);
  void RetryClusters(int64_t now_ms);

  State state_ = State::kIdle;
  std::deque<ProbeCluster> clusters_;
  int64_t next_probe_time_ms_ = -1;
  int32_t next_cluster_id_ = 0;
};

}  // namespace rtqos
