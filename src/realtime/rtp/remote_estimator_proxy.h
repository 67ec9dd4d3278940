#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/critical_section.h"
#include "realtime/common/call_stats.h"
#include "realtime/common/module.h"
#include "realtime/common/sequence_unwrapper.h"
#include "realtime/rtcp/packets/transport_feedback.h"

namespace rtqos {

// Of an incoming RTP packet.
struct RtpHeaderRecord {
  uint32_t ssrc = 0;
  std::optional<uint16_t> transport_sequence_number;
};

// The receiving side of congestion control.
class RemoteBitrateEstimator : public CallStatsObserver, public Module {
 public:
  struct Estimate {
    std::vector<uint32_t> ssrcs;
    uint32_t bitrate_bps = 0;  // For all of them together.
  };

  virtual void OnIncomingPacket(int64_t arrival_time_ms, size_t payload_size,
                                const RtpHeaderRecord& header) = 0;
  virtual std::optional<Estimate> GetLatestEstimate() const = 0;
  virtual void Reset() = 0;
};

// Since the previous query. Late packets can make the loss negative.
struct TransportLossStats {
  int64_t loss_percent = 0;
  int64_t lost_packets = 0;
  int64_t expected_packets = 0;
  int64_t reported_packets = 0;
};

// Estimates nothing itself: it reports arrival times to the remote sender as transport-wide
// feedback, which leaves from OnIncomingPacket() only. Any thread. While idle it is always due, so
// it would spin a process thread.
class RemoteEstimatorProxy final : public RemoteBitrateEstimator {
 public:
  // Called under the proxy's lock. Returns whether the packet was sent.
  using FeedbackSender = std::function<bool(rtcp::TransportFeedback&)>;

  RemoteEstimatorProxy(const rtmedia::Clock* clock, FeedbackSender feedback_sender);

  void OnIncomingPacket(int64_t arrival_time_ms, size_t payload_size,
                        const RtpHeaderRecord& header) override;
  std::optional<Estimate> GetLatestEstimate() const override { return std::nullopt; }
  void Reset() override;
  void OnCallRttUpdate(int64_t /*avg_rtt_ms*/, int64_t /*max_rtt_ms*/) override {}
  int64_t TimeToNextProcess() override;
  void Process() override {}

  // In the extended protocol, lets feedback take about a twentieth of the bitrate.
  void RetuneFeedbackInterval(int32_t bitrate_bps, int32_t protocol_mode);
  TransportLossStats GetTransportLossStats();

 private:
  struct Counts {
    int64_t received = 0;
    int64_t max_seq = 0;
    int64_t reported = 0;
  };

  struct State {
    std::optional<int64_t> last_process_time_ms;
    uint32_t media_ssrc = 0;
    uint8_t feedback_packet_count = 0;
    SeqNum16Unwrapper unwrapper;
    std::optional<int64_t> window_start_seq;  // The first number not yet reported.
    std::map<int64_t, int64_t> arrivals_ms;
    int64_t feedback_interval_ms = 50;
    Counts counts;
    Counts previous_counts;
    int64_t last_duplicate_log_ms = 0;
    int32_t duplicate_count = 0;
  };

  bool RecordArrival(uint16_t sequence_number, int64_t arrival_time_ms, int64_t now_ms);
  void PurgeReported(int64_t seq, int64_t arrival_time_ms);
  void SendFeedbackIfDue(int64_t now_ms);
  bool FillFeedbackPacket(rtcp::TransportFeedback& packet);

  const rtmedia::Clock* const clock_;
  const FeedbackSender feedback_sender_;
  CriticalSection lock_;
  State state_;
};

}  // namespace rtqos
