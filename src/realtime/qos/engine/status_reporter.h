#pragma once

#include <cstdint>

#include "realtime/qos/call/call.h"
#include "realtime/qos/engine/bandwidth_distributor.h"
#include "realtime/qos/engine/server_reports.h"
#include "realtime/qos/engine_status.h"

namespace rtqos {

// Gathers the periodic report, and logs it: every five seconds, or every second while the network
// is poor. Under the engine's lock.
class StatusReporter {
 public:
  StatusReporter(const EngineSharedState& state, Call& call, const ServerReports& reports,
                 const BandwidthDistributor& distributor);

  rqse_status_s Report();

 private:
  bool IsTimeToLog();
  void LogSummary(const rqse_status_s& status, const Call::Stats& stats) const;
  // `index` numbers the stream in the log.
  rqse_stream_status_s ReportOn(VideoSendStream& stream, size_t index, bool log) const;
  rqse_stream_status_s ReportOn(AudioSendStream& stream, size_t index, bool log) const;

  const EngineSharedState& state_;
  Call& call_;
  const ServerReports& reports_;
  const BandwidthDistributor& distributor_;
  int64_t last_log_ms_ = 0;
};

}  // namespace rtqos
