#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/critical_section.h"
#include "base/rate_limiter.h"
#include "realtime/common/call_stats.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/module.h"
#include "realtime/common/rtcp_observers.h"
#include "realtime/common/transport_feedback_observer.h"
#include "realtime/common/windowed_filter.h"
#include "realtime/congestion/control_handler_rtp.h"
#include "realtime/congestion/network_controller.h"
#include "realtime/congestion/transport_feedback_adapter_rtp.h"
#include "realtime/pacing/paced_sender.h"

namespace rtqos {

// Loss is of the last complete period of about a second.
struct TwccNetInfo {
  int8_t loss_percent = 0;
  int64_t rtt_ms = 0;
  int64_t lost_packets = 0;
  int64_t expected_packets = 0;
};

// The hub of congestion control. It hears of every packet sent and all feedback, lets BBR estimate
// the path from them, and steers its pacer and its observer by the result. Nothing is estimated
// until an observer registers. It and its pacer each need a process thread.
//
// Any thread. Observers are called under its lock, so they must not wait for another thread that
// sends a packet or calls it; once one is taken off, no call to it is in progress.
class SendSideCongestionController final : public CallStatsObserver,
                                           public Module,
                                           public TransportFeedbackObserver,
                                           public RtcpBandwidthObserver {
 public:
  using Observer = TargetRateObserver;

  class PacketArrivedObserver {
   public:
    virtual ~PacketArrivedObserver() = default;
    virtual void OnPacketsArrived(const ReceivedPacketsByStream& packets) = 0;
  };

  // The bitrates serve the pacer until the first estimate.
  SendSideCongestionController(const rtmedia::Clock* clock, PacedSender::PacketSender* router,
                               int32_t start_bps, int32_t min_bps, int32_t max_bps,
                               EngineSharedState* shared_state);

  // Ignored while there is one.
  void RegisterNetworkObserver(Observer* observer);
  void DeRegisterNetworkObserver();
  void SetPacketArrivedObserver(PacketArrivedObserver* observer);
  void ClearPacketArrivedObserver() { SetPacketArrivedObserver(nullptr); }
  void AddFeedbackObserver(PacketFeedbackObserver* observer);
  void RemoveFeedbackObserver(PacketFeedbackObserver* observer);

  PacedSender* GetPacedSender() { return &pacer_; }
  TransportFeedbackObserver* GetTransportFeedbackObserver() { return this; }
  RateLimiter* GetRetransmissionRateLimiter() { return &retransmission_rate_limiter_; }

  // Reports 800 kbit/s and then allows for audio only, until SetAllocatedSendBitrateLimits().
  // Does nothing if `start_bps` or `max_bps` is -1, which is all that those two are used for.
  void SetBweBitrates(int32_t min_bps, int32_t start_bps, int32_t max_bps);
  // The estimate may rise to 1.2 times `max_padding_bps`, plus the allowance for audio.
  void SetAllocatedSendBitrateLimits(int32_t min_send_bps, int32_t max_padding_bps);
  // The audio engine's mode decides that allowance.
  void SetEngineMode(int32_t audio_engine_mode);
  void OnRouteChanged(int32_t packet_overhead_bytes, int32_t start_bps, int32_t min_bps,
                      int32_t max_bps);
  // Forgets what is in flight or queued, and keeps the estimate.
  void ResetNetwork();

  void OnSentPacket(const SentPacketReport& report);

  // Before the pacer's backlog cuts it.
  std::optional<int32_t> GetTargetBitrate() const;
  TwccNetInfo GetTwccNetInfo() const;
  // 0 if there was none in the last minute.
  uint32_t GetRembBitrate() const;
  int64_t PacerOldestPacketAgeMs() const { return pacer_.OldestQueuedPacketAgeMs(); }
  int64_t PacerFirstMediaSendTimeMs() const { return pacer_.FirstMediaSendTimeMs(); }

  // CallStatsObserver. BBR measures the round trip itself.
  void OnCallRttUpdate(int64_t /*avg_rtt_ms*/, int64_t /*max_rtt_ms*/) override {}

  // Module.
  int64_t TimeToNextProcess() override;
  void Process() override;

  // TransportFeedbackObserver.
  void AddPacket(uint32_t ssrc, uint16_t transport_sequence_number, size_t size,
                 const PaceInfo& pace_info) override;
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override;
  std::vector<SentPacketRecord> GetLastFeedbackRecords() const override;
  FeedbackStats GetFeedbackStats() const override;

  // RtcpBandwidthObserver.
  void OnEstimatedBitrate(uint32_t bitrate_bps) override;
  void OnReportBlocks(std::span<const ReportBlockData> blocks, int64_t rtt_ms,
                      int64_t now_ms) override;

 private:
  RateLimits MakeLimits(int64_t min_bps, int64_t max_bps, int64_t start_bps) const;
  bool IsEstimating() const { return controller_ && has_feedback_; }
  void MaybeCreateController();
  void Estimate(const FeedbackBatch& batch);
  void StoreFeedbackStats(const ControllerUpdate& update, const NetworkEstimate& estimate);
  void CalculateNetworkIsOK(const NetworkEstimate& estimate);
  int64_t GoodBandwidthThreshold() const;
  void ResetQualityFilters();
  void ReportLoss(std::span<const ReportBlockData> blocks, int64_t now_us);

  const rtmedia::Clock* const clock_;
  EngineSharedState* const shared_state_;
  const std::unique_ptr<NetworkControllerFactoryInterface> controller_factory_;
  PacedSender pacer_;
  RateLimiter retransmission_rate_limiter_;

  mutable CriticalSection lock_;
  Observer* observer_ = nullptr;
  PacketArrivedObserver* packet_arrived_observer_ = nullptr;
  TransportFeedbackAdapterRtp transport_feedback_adapter_;
  // These two come into being together.
  std::unique_ptr<NetworkControllerInterface> controller_;
  std::optional<ControlHandler> control_handler_;

  bool media_sent_ = false;
  bool has_feedback_ = false;
  SentPacketReport last_sent_;
  // What tells a feedback that came again from the next one: its first number, its own count and
  // how many numbers it covers. The first number alone is no sign of a repeat: a receiver reports
  // a packet that came late in a feedback of its own that starts at that packet, where the one
  // before, which reported it missing, started too.
  struct FeedbackIdentity {
    uint16_t base_sequence_number = 0;
    uint8_t feedback_count = 0;
    uint16_t status_count = 0;
    bool operator==(const FeedbackIdentity&) const = default;
  };
  std::optional<FeedbackIdentity> last_feedback_;
  int32_t transport_overhead_bytes_per_packet_ = 0;
  int32_t total_requested_padding_bitrate_ = 0;
  std::map<uint32_t, ReportBlockData> last_report_blocks_;  // By our SSRC.
  int64_t last_report_block_time_us_;
  WindowedMaxFilter<int64_t> max_bandwidth_filter_{3000, 0};
  WindowedMaxFilter<int64_t> max_rtt_filter_{10'000, 0};
  WindowedMaxFilter<int32_t> max_loss_filter_{10'000, 0};

  // Nothing is called under this lock, so senders may read these while they hold their own.
  mutable std::mutex stats_lock_;
  FeedbackStats feedback_stats_;
  uint32_t remb_bitrate_bps_ = 0;
  int64_t remb_time_ms_ = 0;
};

}  // namespace rtqos
