#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/critical_section.h"
#include "base/random.h"
#include "realtime/common/rtcp_observers.h"
#include "realtime/common/transport.h"
#include "realtime/rtcp/packets/extended_reports.h"
#include "realtime/rtcp/packets/feedback.h"
#include "realtime/rtcp/packets/stream_control.h"
#include "realtime/rtcp/packets/transport_feedback.h"
#include "realtime/rtcp/rtcp_types.h"

namespace rtqos {

struct EngineSharedState;

// The source of report blocks, for a module that also receives media.
class ReceiveStatisticsProvider {
 public:
  virtual ~ReceiveStatisticsProvider() = default;
  // Of the streams that have any, by SSRC. Starts a new interval.
  virtual std::map<uint32_t, RtcpStatistics> TakeStatistics() = 0;
};

// Schedules, assembles and sends the RTCP of one module. Any thread. The transport is called
// without the lock, so it may call back. An int result is 0 for success and -1 for failure.
class RTCPSender {
 public:
  // Nothing is owned, and only the clock and the transport are required.
  struct Config {
    bool audio = false;
    const rtmedia::Clock* clock = nullptr;
    Transport* transport = nullptr;
    ReceiveStatisticsProvider* receive_statistics = nullptr;
    RtcpPacketTypeCounterObserver* packet_type_counter_observer = nullptr;
    int32_t protocol_mode = 0;
    const EngineSharedState* shared_state = nullptr;
  };

  // What the module's other parts know at the time of sending.
  struct FeedbackState {
    std::optional<uint8_t> send_payload_type;
    uint32_t packets_sent = 0;
    uint32_t media_bytes_sent = 0;
    uint32_t send_bitrate_bps = 0;
    std::optional<RemoteSenderReport> last_sr;
    std::optional<rtcp::DlrrItem> last_xr_rr;
    std::vector<rtcp::TmmbItem> peer_bounding_set;
  };

  explicit RTCPSender(const Config& config);

  RtcpMode Status() const;
  void SetRTCPStatus(RtcpMode mode);
  bool Sending() const;
  // Switching off sends a BYE.
  int SetSendingStatus(const FeedbackState& state, bool sending);

  uint32_t SSRC() const;
  void SetSSRC(uint32_t ssrc);
  void SetRemoteSSRC(uint32_t ssrc);
  void SetCsrcs(std::span<const uint32_t> csrcs);
  // A name has at most 255 bytes, and there are at most 30 mixed ones.
  int SetCNAME(std::string_view cname);
  int AddMixedCNAME(uint32_t ssrc, std::string_view cname);
  int RemoveMixedCNAME(uint32_t ssrc);
  void SetMaxRtpPacketSize(size_t size);

  // From these a sender report derives its RTP time. None is sent before the first frame.
  void SetTimestampOffset(uint32_t offset);
  // `capture_ntp_ms` is the instant, on the clock of NTP time, at which the media clock stood at
  // `rtp_timestamp`; 0 or less when unknown, and then the instant of this call stands in for it.
  void SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_ntp_ms, int8_t payload_type);
  void SetRtpClockRate(int8_t payload_type, int32_t rate_hz);

  // These go into every compound while they are on.
  bool REMB() const;
  void SetREMBStatus(bool enable);
  void SetREMBData(uint32_t bitrate_bps, std::span<const uint32_t> ssrcs);
  bool TMMBR() const;
  void SetTMMBRStatus(bool enable);
  void SetTmmbrBitrate(uint32_t bitrate_bps);
  bool RtcpXrReceiverReferenceTime() const;
  void SendRtcpXrReceiverReferenceTime(bool enable);

  // These go into the next compound.
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set);
  int SetApplicationSpecificData(uint8_t sub_type, uint32_t name, std::span<const uint8_t> data);
  void SetXrVoipMetric(const rtcp::VoipMetric& metric);
  void SetVideoBitrateAllocation(const BitrateAllocation& allocation);

  // Ahead of a key frame, a video report is due a little early, so that it is not stuck behind it.
  bool TimeToSendRTCPReport(bool send_keyframe_before_rtp) const;
  // `data` is the picture id of an RPSI, or the packed string of a VBCM.
  int SendRTCP(const FeedbackState& state, RtcpPacketTypeFlag type,
               std::span<const uint16_t> nack_list = {}, uint64_t data = 0);
  int SendCompoundRTCP(const FeedbackState& state, std::span<const RtcpPacketTypeFlag> types,
                       std::span<const uint16_t> nack_list = {}, uint64_t data = 0);

  // Each alone in a datagram.
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) { return SendAlone(packet); }
  bool SendSnfsPacket(const rtcp::Snfs& packet) { return SendAlone(packet); }
  void SendSnfsAcknowledgement(uint16_t msgid, uint32_t media_ssrc, uint32_t value);

 private:
  using Flag = RtcpPacketTypeFlag;
  using PacketPtr = std::unique_ptr<rtcp::RtcpPacket>;

  struct RtcpContext {
    const FeedbackState& state;
    std::span<const uint16_t> nack_list;
    uint64_t data;
    uint64_t now_ntp;
  };

  // These need the lock.
  void SetFlag(Flag type, bool is_volatile = true) { report_flags_.emplace(type, is_volatile); }
  bool IsFlagPresent(Flag type) const { return report_flags_.contains(type); }
  std::optional<int> ResultBeforeFirstFrame();
  void PrepareReport(const RtcpContext& context);
  int64_t ReportIntervalMs(const FeedbackState& state) const;
  void AddReportBlock(uint32_t ssrc, const RtcpStatistics& statistics, const RtcpContext& context);
  std::optional<std::vector<PacketPtr>> BuildPackets(const RtcpContext& context);

  // A builder that returns null makes the whole compound fail.
  using Builder = PacketPtr (RTCPSender::*)(const RtcpContext&);
  static Builder BuilderOf(Flag type);
  template <typename Packet>
  std::unique_ptr<Packet> NewPacket() const;
  void MoveReportBlocksTo(rtcp::Report& report);
  PacketPtr BuildSR(const RtcpContext& context);
  PacketPtr BuildRR(const RtcpContext& context);
  PacketPtr BuildSDES(const RtcpContext& context);
  PacketPtr BuildBYE(const RtcpContext& context);
  PacketPtr BuildPLI(const RtcpContext& context);
  PacketPtr BuildNACK(const RtcpContext& context);
  PacketPtr BuildFIR(const RtcpContext& context);
  PacketPtr BuildTMMBR(const RtcpContext& context);
  PacketPtr BuildTMMBN(const RtcpContext& context);
  PacketPtr BuildAPP(const RtcpContext& context);
  PacketPtr BuildVBCM(const RtcpContext& context);
  PacketPtr BuildRPSI(const RtcpContext& context);
  PacketPtr BuildREMB(const RtcpContext& context);
  PacketPtr BuildXR(const RtcpContext& context);

  int NackCopies() const;
  bool SendAlone(const rtcp::RtcpPacket& packet);

  const Config config_;
  mutable CriticalSection lock_;
  rtc::Random random_;
  RtcpMode method_ = RtcpMode::kOff;
  bool sending_ = false;
  int64_t next_time_to_send_rtcp_ = 0;
  size_t max_packet_size_ = 1472;
  // What the next compound carries, and whether it then drops the flag.
  std::map<Flag, bool> report_flags_;

  uint32_t ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  std::string cname_;
  std::map<uint32_t, std::string> csrc_cnames_;
  std::vector<uint32_t> csrcs_;
  std::map<uint32_t, rtcp::ReportBlock> report_blocks_;

  // Reported with the stream's state; media timestamps never carry it, so neither does the SR.
  uint32_t timestamp_offset_ = 0;
  uint32_t last_rtp_timestamp_ = 0;
  // On the clock of NTP time, in milliseconds, so that every SR pairs its NTP time with the RTP
  // time of that same instant.
  std::optional<int64_t> last_frame_capture_time_ms_;
  int8_t last_payload_type_ = -1;
  std::map<int8_t, int32_t> rtp_clock_rates_khz_;

  uint16_t nack_serial_ = 0;
  uint8_t fir_sequence_ = 0;
  bool remb_enabled_ = false;
  uint32_t remb_bitrate_bps_ = 0;
  std::vector<uint32_t> remb_ssrcs_;
  uint32_t tmmbr_bitrate_ = 0;
  std::vector<rtcp::TmmbItem> tmmbn_to_send_;
  rtcp::App app_;
  bool xr_send_rrtr_ = false;
  std::optional<rtcp::VoipMetric> xr_voip_metric_;
  std::optional<BitrateAllocation> xr_allocation_;
  RtcpPacketTypeCounter packet_type_counter_;
  RtcpNackStats nack_stats_;
};

}  // namespace rtqos
