#pragma once

#include <cstdint>
#include <map>

#include "realtime/common/engine_shared_state.h"
#include "realtime/common/qos_notifications.h"
#include "realtime/qos/engine/network_health.h"
#include "realtime/qos/stream_type.h"

namespace rtqos {

// What the media server has said about the paths beyond it, and the verdicts drawn from that, which
// go into the shared state. Under the engine's lock.
class ServerReports {
 public:
  struct ReportedStream {
    StreamInfo info;
    int64_t last_recv_time_ms = 0;
  };

  explicit ServerReports(EngineSharedState& state);

  void OnUpstreamInfoNotify(const UpstreamInfo& info);
  void ProcessDownstreamInfo(const DownstreamInfo& info);
  // The path to a stream's subscribers is good if it can carry about this much.
  void SetWantedBitrate(StreamType type, uint32_t bitrate_bps);

  // The last reports, without their entries.
  const UpstreamInfo& upstream() const { return upstream_; }
  const DownstreamInfo& downstream() const { return downstream_; }
  bool IsUpstreamFresh() const;
  // By SSRC: those of the last five seconds.
  const std::map<uint32_t, ReportedStream>& streams() const { return streams_; }

 private:
  void JudgeRemotePaths(const UpstreamInfo& info);
  void ProcessUpstreamInfo(const UpstreamInfo& info);
  void UpdateStreams(const std::vector<StreamInfo>& entries, int64_t now_ms);

  EngineSharedState& state_;
  std::map<StreamType, CalulateNetWorkIsOK> remote_health_;
  CalulateNetWorkIsOK downlink_health_;
  UpstreamInfo upstream_;
  DownstreamInfo downstream_;
  std::map<uint32_t, ReportedStream> streams_;
  int64_t first_recv_time_ms_ = 0;
  uint32_t upstream_count_ = 0;
  uint32_t downstream_count_ = 0;
};

}  // namespace rtqos
