#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/rate_limiter.h"
#include "realtime/common/module.h"
#include "realtime/common/rtcp_observers.h"
#include "realtime/common/transport.h"
#include "realtime/rtcp/packets/extended_reports.h"
#include "realtime/rtcp/packets/stream_control.h"
#include "realtime/rtcp/packets/transport_feedback.h"
#include "realtime/rtcp/rtcp_types.h"
#include "realtime/rtp/rtp_extension_types.h"
#include "realtime/rtp/rtp_rtcp_types.h"

namespace rtqos {

struct EngineSharedState;
struct PaceInfo;
struct PacketArrivalRecord;
class ReceiveStatisticsProvider;
class RemoteBitrateEstimator;
class RtpPacketSender;
class TransportFeedbackObserver;
class TransportSequenceNumberAllocator;

// Every pointer is borrowed and must outlive the module. Observers are optional.
struct RtpRtcpModuleConfig {
  bool audio = false;
  bool receiver_only = false;
  bool video_kind_flag = false;           // The video is a screen.
  const rtmedia::Clock* clock = nullptr;  // Null: the process clock.
  ReceiveStatisticsProvider* receive_statistics = nullptr;
  Transport* outgoing_transport = nullptr;
  RtcpIntraFrameObserver* intra_frame_observer = nullptr;
  RtcpBandwidthObserver* bandwidth_observer = nullptr;
  TransportFeedbackObserver* transport_feedback_observer = nullptr;
  BitrateAllocationObserver* bitrate_allocation_observer = nullptr;
  RtcpRttStats* rtt_stats = nullptr;
  RtcpPacketTypeCounterObserver* packet_type_counter_observer = nullptr;
  RemoteBitrateEstimator* remote_bitrate_estimator = nullptr;
  RtpPacketSender* paced_sender = nullptr;  // Null: packets leave at once.
  TransportSequenceNumberAllocator* transport_sequence_number_allocator = nullptr;
  SendBitrateObserver* bitrate_observer = nullptr;
  FrameCountObserver* frame_count_observer = nullptr;
  SendDelayObserver* send_side_delay_observer = nullptr;
  SendPacketObserver* send_packet_observer = nullptr;
  RateLimiter* retransmission_rate_limiter = nullptr;
  OverheadObserver* overhead_observer = nullptr;
  int32_t protocol_mode = 4;
  EngineSharedState* engine_state = nullptr;  // Required.
  std::string stream_name;
};

// The RTP sender, RTCP sender and RTCP receiver of one outgoing stream. Any thread may call it.
// An int result is 0 for success and -1 for failure.
class RtpRtcp : public Module {
 public:
  enum class KeyFrameRequestMethod { kPli = 0, kFir = 1 };

  static std::unique_ptr<RtpRtcp> CreateModule(const RtpRtcpModuleConfig& config);

  // Identity.
  virtual uint32_t Ssrc() const = 0;
  virtual void SetSsrc(uint32_t ssrc) = 0;
  virtual std::optional<uint32_t> ExtraSsrc() const = 0;
  virtual void SetRemoteSsrc(uint32_t ssrc) = 0;
  virtual void SetCsrcs(std::span<const uint32_t> csrcs) = 0;
  virtual uint32_t StartTimestamp() const = 0;
  virtual void SetStartTimestamp(uint32_t timestamp) = 0;
  virtual uint16_t SequenceNumber() const = 0;
  virtual void SetSequenceNumber(uint16_t sequence_number) = 0;
  virtual RtpSendState GetRtpState() const = 0;
  virtual void SetRtpState(const RtpSendState& state) = 0;
  virtual int IsAudioModule() const = 0;
  virtual void* UserPointer() const = 0;
  virtual void SetUserPointer(void* pointer) = 0;

  // Packet format.
  virtual int SetMaxTransferUnit(uint32_t size) = 0;
  virtual void SetMaxRtpPacketSize(size_t size) = 0;
  virtual size_t MaxRtpPacketSize() const = 0;
  virtual void RegisterAudioPayloadRate(int8_t payload_type, int32_t clock_rate_hz) = 0;
  virtual int RegisterAudioSendPayload(const AudioCodec& codec) = 0;
  virtual int RegisterVideoCodecPayload(int8_t payload_type, std::string_view name) = 0;
  // The same, but a refusal is fatal.
  virtual void RegisterVideoSendPayload(int8_t payload_type, std::string_view name) = 0;
  virtual int DeregisterSendPayload(int8_t payload_type) = 0;
  virtual int RegisterSendRtpHeaderExtension(RtpExtensionType type, int id) = 0;
  virtual int DeregisterSendRtpHeaderExtension(RtpExtensionType type) = 0;
  virtual bool HasBandwidthExtension() const = 0;

  // Sending. Switching SetSendingStatus() off sends a BYE.
  virtual int SetSendingStatus(bool sending) = 0;
  virtual bool Sending() const = 0;
  virtual void SetSendingMediaStatus(bool sending) = 0;
  virtual bool SendingMedia() const = 0;
  // One encoded frame. Video needs `video_header`, and H.264 and HEVC `fragmentation`.
  // `capture_ntp_ms` is when the media clock stood at `rtp_timestamp`, on the clock of NTP time
  // (0 when unknown); sender reports count their RTP time from it.
  virtual bool SendOutgoingData(FrameType frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                                int64_t capture_time_ms, std::span<const uint8_t> payload,
                                std::span<const FragmentationInfo> fragmentation,
                                const VideoSendHeader* video_header, uint32_t* frame_id,
                                int64_t capture_ntp_ms) = 0;
  // For the pacer. False only if the packet was there and could not be sent.
  virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                bool retransmission, const PaceInfo& pace_info) = 0;
  // Returns the bytes sent.
  virtual size_t TimeToSendPadding(size_t bytes, const PaceInfo& pace_info) = 0;

  // Retransmission.
  virtual void SetStorePacketsStatus(bool enable, uint16_t count) = 0;
  virtual bool StorePackets() const = 0;
  virtual void OnPacketArrive(const std::vector<PacketArrivalRecord>& packets) = 0;
  // Once the session has ended: the video frames sent after the newest packet that the receiver
  // acknowledged are counted among those that never reached it whole.
  virtual void CountFramesNeverAcknowledged() = 0;
  // Whether the receiver has acknowledged a packet of the stream, but not yet its newest one.
  virtual bool AwaitsAcknowledgement() const = 0;
  virtual void SetRtxMode(int mode) = 0;
  virtual int RtxMode() const = 0;
  virtual void SetRtxSsrc(uint32_t ssrc) = 0;
  virtual void SetRtxPayloadType(int payload_type, int associated_payload_type) = 0;
  virtual RtpSendState GetRtxState() const = 0;
  virtual void SetRtxState(const RtpSendState& state) = 0;
  virtual int SelectiveRetransmissions() const = 0;
  virtual int SetSelectiveRetransmissions(uint8_t settings) = 0;

  // Audio only.
  virtual int SendTelephoneEvent(uint8_t key, uint16_t duration_ms, uint8_t level) = 0;
  virtual int SetAudioPayloadByte(uint8_t level_dbov) = 0;
  virtual int SetAudioLevelParams(uint8_t ranking_level, float score) = 0;

  // Video only. The protection settings are stored; no RED or FEC packets are made.
  virtual void SetVideoProtectionTypes(int red_payload_type, int ulpfec_payload_type) = 0;
  virtual void SetVideoProtectionTypesAndMode(int red_payload_type, int fec_payload_type) = 0;
  virtual bool SetVideoRateAllocation(const FecParameters& delta, const FecParameters& key) = 0;

  // Outgoing RTCP.
  virtual rtqos::RtcpMode RtcpMode() const = 0;
  virtual void SetRtcpMode(rtqos::RtcpMode mode) = 0;
  virtual int SetCname(std::string_view cname) = 0;
  virtual int AddMixedCname(uint32_t ssrc, std::string_view cname) = 0;
  virtual int RemoveMixedCname(uint32_t ssrc) = 0;
  virtual int SendRtcp(RtcpPacketTypeFlag type) = 0;
  virtual int SendRtcpTypes(std::span<const RtcpPacketTypeFlag> types) = 0;
  virtual int SendRpsi(uint64_t picture_id) = 0;
  virtual int SendVbcm(uint64_t vbcm_string) = 0;
  // Counts the losses and sends at most 253 numbers; SendNackList() sends them all.
  virtual int SendNACK(std::span<const uint16_t> sequence_numbers) = 0;
  virtual int SendNackList(std::span<const uint16_t> sequence_numbers) = 0;
  virtual int SetKeyFrameRequestMethod(KeyFrameRequestMethod method) = 0;
  virtual int RequestKeyFrame() = 0;
  virtual bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) = 0;
  virtual bool SendSnfsPacket(const rtcp::Snfs& packet) = 0;
  virtual void SendSnfsAcknowledgement(uint16_t msgid, uint32_t media_ssrc, uint32_t value) = 0;
  virtual int SetAppData(uint8_t subtype, uint32_t name, std::span<const uint8_t> data) = 0;
  virtual int SetVoipMetrics(const rtcp::VoipMetric& metric) = 0;
  virtual void SetTargetBitrateReport(const BitrateAllocation& allocation) = 0;
  virtual void SetXrRrtrStatus(bool enable) = 0;
  virtual bool XrRrtrStatus() const = 0;
  virtual void SetRembEnabled(bool enable) = 0;
  virtual bool RembEnabled() const = 0;
  virtual void SetRembData(uint32_t bitrate_bps, std::span<const uint32_t> ssrcs) = 0;
  virtual void SetTmmbrEnabled(bool enable) = 0;
  virtual bool TmmbrEnabled() const = 0;

  // Incoming RTCP.
  virtual int IncomingRtcpPacket(std::span<const uint8_t> compound) = 0;
  virtual std::optional<std::string> RemoteCname(uint32_t remote_ssrc) const = 0;
  virtual std::optional<RemoteSenderReport> RemoteSenderInfo() const = 0;
  virtual std::vector<ReportBlockData> RemoteReportBlocks() const = 0;
  virtual std::optional<RttSummary> Rtt(uint32_t remote_ssrc) const = 0;
  virtual void SetRtcpStatisticsCallback(RtcpStatisticsObserver* observer) = 0;
  virtual RtcpStatisticsObserver* RtcpStatisticsCallback() const = 0;

  // Statistics.
  virtual SendRates GetSendRates() = 0;
  virtual SentTotals GetSentTotals() const = 0;
  virtual void GetSendStreamCounters(StreamTrafficCounters& media,
                                     StreamTrafficCounters& rtx) const = 0;
  // `remote`: the peer's NACKs about our `ssrc`; otherwise ours about the peer's.
  virtual std::optional<NackLossStats> GetNackLossStats(bool remote, uint32_t ssrc) const = 0;
  virtual void SetStreamCountersCallback(StreamDataCountersCallback* callback) = 0;
  virtual StreamDataCountersCallback* StreamCountersCallback() const = 0;
};

}  // namespace rtqos
