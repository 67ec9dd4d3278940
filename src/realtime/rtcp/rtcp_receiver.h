#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/critical_section.h"
#include "realtime/common/rtcp_observers.h"
#include "realtime/rtcp/packets/extended_reports.h"
#include "realtime/rtcp/packets/feedback.h"
#include "realtime/rtcp/packets/stream_control.h"
#include "realtime/rtcp/packets/transport_feedback.h"
#include "realtime/rtcp/rtcp_types.h"

namespace rtqos {

struct EngineSharedState;
class TransportFeedbackObserver;

// Turns the RTCP that arrives for one module into state and notifications. Any thread. A compound
// is first parsed under the lock; the owner and the observers are told afterwards, without it.
class RTCPReceiver {
 public:
  class ModuleRtpRtcp {
   public:
    virtual ~ModuleRtpRtcp() = default;

    virtual void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) = 0;
    virtual void RequestSendReport() = 0;
    // Lost packets could not be resent in time. Asking clears the condition.
    virtual bool IsNackResponseTimedOut() = 0;
    virtual bool IsHardwareEncoder() const = 0;
    virtual void OnReceivedNack(std::span<const uint16_t> sequence_numbers) = 0;
    virtual void OnReceivedReportBlocks(std::span<const ReportBlockData> blocks) = 0;
  };

  // Nothing is owned, and only the clock and the owner are required.
  struct Config {
    const rtmedia::Clock* clock = nullptr;
    ModuleRtpRtcp* owner = nullptr;
    bool receiver_only = false;
    RtcpPacketTypeCounterObserver* packet_type_counter_observer = nullptr;
    RtcpBandwidthObserver* bandwidth_observer = nullptr;
    RtcpIntraFrameObserver* intra_frame_observer = nullptr;
    TransportFeedbackObserver* transport_feedback_observer = nullptr;
    BitrateAllocationObserver* allocation_observer = nullptr;
    const EngineSharedState* shared_state = nullptr;
  };

  // What a peer can make us remember: SSRCs beyond this many are ignored.
  static constexpr size_t kMaxTrackedSsrcs = 256;

  explicit RTCPReceiver(const Config& config);

  // False only if not even the first header is valid. Other faulty packets are skipped.
  bool OnIncomingRtcp(std::span<const uint8_t> compound);

  // Reports about any SSRC but the `registered` ones are ignored.
  void SetLocalSsrcs(uint32_t main_ssrc, std::set<uint32_t> registered);
  void SetRemoteSsrc(uint32_t ssrc);
  uint32_t RemoteSsrc() const;

  std::optional<RemoteSenderReport> GetRemoteSenderInfo() const;
  std::optional<std::string> GetRemoteCname(uint32_t remote_ssrc) const;
  std::vector<ReportBlockData> GetReportBlocks() const;
  std::optional<RttSummary> GetRtt(uint32_t remote_ssrc) const;

  // The answer to the peer's last receiver reference time.
  std::optional<rtcp::DlrrItem> GetXrReferenceTime() const;
  void EnableXrRrtr(bool enable);
  std::optional<int64_t> TakeXrRtt();

  // 0 if there was none.
  int64_t LastRrTimeMs() const;
  // True once, after three intervals without a report, or without progress in the reports.
  bool RrTimedOut(int64_t interval_ms);
  bool RrSequenceStalled(int64_t interval_ms);

  // As the peer last announced it.
  std::vector<rtcp::TmmbItem> GetPeerBoundingSet() const;
  // Returns whether any request was dropped, which calls for UpdateTmmbrLimit().
  bool ExpireTmmbr();
  void UpdateTmmbrLimit();

  // Is called under a lock, so it is out of use once it has been replaced.
  void SetStatisticsObserver(RtcpStatisticsObserver* observer);
  RtcpStatisticsObserver* StatisticsObserver() const;

 private:
  struct TmmbrPeerInfo {
    struct Request {
      rtcp::TmmbItem item;
      int64_t updated_ms = 0;
    };

    int64_t last_received_ms = 0;  // 0 after a time-out.
    bool ready_for_delete = false;
    std::vector<rtcp::TmmbItem> announced_set;
    std::map<uint32_t, Request> requests;
  };

  struct ReportBlockStats {
    ReportBlockData block;
    RttSummary rtt;
    int64_t sum_rtt_ms = 0;
    int64_t rtt_count = 0;
  };

  struct LastFir {
    int64_t time_ms = 0;
    std::optional<uint8_t> sequence_number;
  };

  struct XrReferenceTime {
    uint32_t ssrc;
    uint32_t remote_compact_ntp;
    uint32_t arrival_compact_ntp;
  };

  // What one compound brought, and a copy of the state needed to act on it.
  struct ReceivedInfo {
    bool has_report = false;
    bool pli = false;
    bool fir = false;
    bool tmmbr = false;
    bool report_requested = false;
    std::vector<uint16_t> nack_ids;
    std::vector<ReportBlockData> blocks;
    int64_t rtt_ms = 0;  // From the last block.
    std::optional<uint32_t> remb_bps;
    std::optional<rtcp::TransportFeedback> feedback;
    std::optional<BitrateAllocation> allocation;
    std::optional<uint64_t> rpsi_picture_id;
    std::optional<uint8_t> vbcm_value;
    bool vbcm_stop_3stream = false;
    std::vector<rtcp::Sdes::Chunk> cnames;

    uint32_t local_ssrc = 0;
    uint16_t idr_nr = 0;
    uint16_t last_cor_fn = 0;
    RtcpPacketTypeCounter counter;
  };

  // Parsing, under `main_lock_`.
  bool ParseCompound(std::span<const uint8_t> compound, ReceivedInfo& info);
  bool HandleBlock(const rtcp::CommonHeader& header, ReceivedInfo& info);
  template <typename Packet>
  bool ParseAndHandle(const rtcp::CommonHeader& header, ReceivedInfo& info);
  template <typename... Packets>
  bool HandleFeedback(const rtcp::CommonHeader& header, ReceivedInfo& info);
  void Handle(const rtcp::SenderReport& report, ReceivedInfo& info);
  void Handle(const rtcp::ReceiverReport& report, ReceivedInfo& info);
  void Handle(const rtcp::Sdes& sdes, ReceivedInfo& info);
  void Handle(const rtcp::Bye& bye, ReceivedInfo& info);
  void Handle(const rtcp::ExtendedReports& reports, ReceivedInfo& info);
  void Handle(const rtcp::Nack& nack, ReceivedInfo& info);
  void Handle(const rtcp::Tmmbr& tmmbr, ReceivedInfo& info);
  void Handle(const rtcp::Tmmbn& tmmbn, ReceivedInfo& info);
  void Handle(const rtcp::RapidResyncRequest& request, ReceivedInfo& info);
  void Handle(rtcp::TransportFeedback feedback, ReceivedInfo& info);
  void Handle(const rtcp::Pli& pli, ReceivedInfo& info);
  void Handle(const rtcp::Rpsi& rpsi, ReceivedInfo& info);
  void Handle(const rtcp::Fir& fir, ReceivedInfo& info);
  void Handle(const rtcp::Vbcm& vbcm, ReceivedInfo& info);
  void Handle(const rtcp::Remb& remb, ReceivedInfo& info);
  void Handle(const rtcp::Snfs& /*snfs*/, ReceivedInfo& /*info*/) {}
  void HandleReport(const char* kind, const rtcp::Report& report, ReceivedInfo& info);
  void HandleReportBlock(uint32_t reporter, const rtcp::ReportBlock& block, ReceivedInfo& info);
  int64_t RoundTripMs(uint32_t sent_compact_ntp, uint32_t delay) const;
  TmmbrPeerInfo* RefreshTmmbrPeer(uint32_t ssrc);
  void WarnOfSkippedBlocks();

  // Acting on a compound, without `main_lock_`.
  void DispatchCallbacks(const ReceivedInfo& info);
  void AnswerNack(const ReceivedInfo& info);
  void ForwardEncoderRequests(const ReceivedInfo& info);
  void ForwardBandwidthReports(const ReceivedInfo& info);
  void ForwardStatistics(const ReceivedInfo& info);
  void RecoverPeriodicallyUnderLoss(const ReceivedInfo& info);
  void RequestLtrRecovery(const ReceivedInfo& info);
  void RequestKeyFrameInsteadOfLtr(const ReceivedInfo& info, bool from_nack);
  void LogLtrStatistics(const ReceivedInfo& info);

  std::vector<rtcp::TmmbItem> CollectTmmbrCandidates();
  bool TakeTimeout(int64_t& last_ms, int64_t interval_ms);

  const Config config_;

  mutable CriticalSection feedbacks_lock_;
  RtcpStatisticsObserver* statistics_observer_ = nullptr;

  mutable std::mutex main_lock_;
  uint32_t main_ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  std::set<uint32_t> registered_ssrcs_;
  std::optional<RemoteSenderReport> remote_sender_report_;
  std::optional<XrReferenceTime> xr_reference_time_;
  bool xr_rrtr_enabled_ = false;
  std::optional<int64_t> xr_rtt_ms_;
  int64_t oldest_tmmbr_time_ms_ = 0;
  std::map<uint32_t, TmmbrPeerInfo> tmmbr_peers_;
  std::map<uint32_t, std::map<uint32_t, ReportBlockStats>> report_stats_;  // Source, reporter.
  std::map<uint32_t, LastFir> last_fir_;
  std::map<uint32_t, std::string> cnames_;
  int64_t last_rr_ms_ = 0;
  int64_t last_seq_increase_ms_ = 0;
  RtcpPacketTypeCounter packet_type_counter_;
  RtcpNackStats nack_stats_;
  uint64_t skipped_blocks_ = 0;
  int64_t last_skip_warning_ms_;
  uint16_t idr_nr_ = 0xffff;
  uint16_t last_cor_fn_ = 0xffff;
  int64_t last_ltr_log_ms_ = 0;
  int32_t ltr_by_no_rpsi_cnts_ = 0;
  int32_t iframe_by_ltr_cnts_ = 0;
};

}  // namespace rtqos
