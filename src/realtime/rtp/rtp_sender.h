#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/critical_section.h"
#include "base/random.h"
#include "realtime/common/sequence_unwrapper.h"
#include "realtime/rtp/backlog_rules.h"
#include "realtime/rtp/rtp_packet_history.h"
#include "realtime/rtp/rtp_rtcp.h"
#include "realtime/rtp/rtp_send_statistics.h"

namespace rtqos {

class RTPSenderAudio;
class RTPSenderVideo;

// An RTX payload starts with the sequence number of the packet it repeats.
inline constexpr size_t kRtxHeaderSize = 2;

// What the encoder delivered, borrowed for one call.
struct OutgoingFrame {
  FrameType type = FrameType::kEmpty;
  int8_t payload_type = -1;
  uint32_t rtp_timestamp = 0;
  int64_t capture_time_ms = 0;
  std::span<const uint8_t> payload;
  std::span<const FragmentationInfo> fragmentation;
  const VideoSendHeader* video_header = nullptr;
};

// Has a new playout delay sent until a report shows that a packet with it arrived. Not thread-safe.
class PlayoutDelayTracker {
 public:
  void Update(PlayoutDelay delay, uint16_t next_sequence_number);
  void OnReport(uint32_t extended_high_seq);
  std::optional<PlayoutDelay> DelayToSend() const;

 private:
  SeqNum16Unwrapper unwrapper_;
  PlayoutDelay delay_;
  std::optional<int64_t> change_seq_;  // While the change is unconfirmed.
};

// The outgoing RTP of one stream: its identity on the wire, the way of its packets through history
// and pacer to the transport, retransmission and padding. Any thread. Of its collaborators only the
// sequence-number allocator is called under the send lock. An int result is 0 or, on failure, -1.
class RTPSender {
 public:
  explicit RTPSender(const RtpRtcpModuleConfig& config);
  ~RTPSender();

  // Exactly one of the two exists.
  RTPSenderAudio* audio() const { return audio_sender_.get(); }
  RTPSenderVideo* video() const { return video_sender_.get(); }
  RtpPacketHistory& history() { return packet_history_; }
  RtpSendStatistics& statistics() { return statistics_; }

  int RegisterSendRtpHeaderExtension(RtpExtensionType type, int id);
  void DeregisterSendRtpHeaderExtension(RtpExtensionType type);
  bool IsRtpHeaderExtensionRegistered(RtpExtensionType type) const;
  // A payload type may be registered again only for the same format.
  int RegisterPayload(std::string_view name, int8_t payload_type, int32_t frequency, int32_t rate);
  int DeregisterSendPayload(int8_t payload_type);
  std::optional<uint8_t> SendPayloadType() const;
  void SetMaxRtpPacketSize(size_t size) { max_packet_size_ = size; }
  size_t MaxRtpPacketSize() const { return max_packet_size_; }

  // A new SSRC starts at sequence number 0, unless a number has been set.
  void SetSsrc(uint32_t ssrc);
  uint32_t Ssrc() const;
  void SetCsrcs(std::span<const uint32_t> csrcs);
  void SetSequenceNumber(uint16_t sequence_number);
  // Only reported: it is not added to the timestamps of packets.
  void SetStartTimestamp(uint32_t timestamp);
  void SetRtpState(const RtpSendState& state);
  RtpSendState GetRtpState() const;

  void SetRtxMode(int mode) { rtx_mode_ = mode; }
  int RtxMode() const { return rtx_mode_; }
  void SetRtxSsrc(uint32_t ssrc);
  uint32_t RtxSsrc() const;
  void SetRtxPayloadType(int payload_type, int associated_payload_type);
  void SetRtxState(const RtpSendState& state);
  RtpSendState GetRtxState() const;

  void SetSendingMediaStatus(bool sending);
  bool SendingMedia() const { return sending_media_; }
  // While not sending, this succeeds and does nothing.
  bool SendOutgoingData(const OutgoingFrame& frame);
  bool IsHardwareEncoder() const { return is_hardware_encoder_; }
  void ProcessBitrate();

  // For the audio and video senders.
  RtpPacketToSend AllocatePacket() const;
  bool AssignSequenceNumber(RtpPacketToSend& packet);
  uint16_t AllocateMediaSequenceNumber(uint16_t count);
  // To the pacer, or straight to the transport if there is none or it is bypassed.
  bool SendToNetwork(RtpPacketToSend packet, Storage storage, PacketPriority priority,
                     bool is_screen);

  // For the pacer.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, bool retransmission,
                        const PaceInfo& pace_info);
  size_t TimeToSendPadding(size_t bytes, const PaceInfo& pace_info);

  // For the RTCP receiver.
  void OnReceivedNACK(std::span<const uint16_t> sequence_numbers, int64_t avg_rtt_ms);
  void OnReceivedReportBlocks(std::span<const ReportBlockData> blocks);
  // Whether retransmission has fallen too far behind since the last call.
  bool NeedsKeyFrameForNack();
  // For a session that has ended: the pacer counts the video frames sent after the newest packet
  // that the receiver acknowledged among those that never reached it whole.
  void CountFramesNeverAcknowledged();

 private:
  struct PayloadRecord {
    std::string name;  // In lower case.
    int32_t frequency = 0;
    int32_t rate = 0;
  };

  bool CheckPayloadType(int8_t payload_type);
  void NoteVideoHeader(const VideoSendHeader& header);

  // The send path.
  bool UsesPacer() const;
  void Enqueue(const RtpPacketToSend& packet, const PacedPacket& paced, PacedFrameInfo frame);
  PacedPacket Describe(const RtpPacketToSend& packet, PacketPriority priority) const;
  bool PrepareAndSendPacket(RtpPacketToSend& packet, SendKind kind, const PaceInfo& pace_info);
  bool Transmit(RtpPacketToSend& packet, SendKind kind, const PaceInfo& pace_info);
  std::optional<uint16_t> UpdateTransportSequenceNumber(RtpPacketToSend& packet);
  void AddPacketToTransportFeedback(uint16_t number, const RtpPacketToSend& packet,
                                    const PaceInfo& pace_info);
  bool SendPacketToNetwork(const RtpPacketToSend& packet, std::optional<uint16_t> transport_number);
  void LogMilestones(const RtpPacketToSend& packet, int64_t now_ms);

  // Retransmission.
  std::vector<RtpPacketToSend> GetPacketsForResend(std::span<const uint16_t> sequence_numbers,
                                                   int64_t min_resend_time_ms);
  bool ReSendPacket(RtpPacketToSend& packet, int64_t min_resend_time_ms, int32_t resend_number);
  bool SendCachedAudio(uint16_t sequence_number, SendKind kind, const PaceInfo& pace_info);
  void CountFailedResend(uint16_t sequence_number);
  std::optional<RtpPacketToSend> BuildRtxPacket(const RtpPacketToSend& packet);

  // Padding. Each returns the bytes it covered.
  size_t TrySendRedundantPayloads(size_t bytes, const PaceInfo& pace_info);
  size_t TrySendBestFittingPayloads(size_t bytes, const PaceInfo& pace_info);
  int32_t SendStoredAsPadding(std::span<const uint16_t> sequence_numbers, int32_t limit,
                              const PaceInfo& pace_info, int32_t& packets);
  int32_t SendFittingPackets(int32_t bytes, const PaceInfo& pace_info, int32_t& packets);
  size_t SendPadData(size_t bytes, const PaceInfo& pace_info);
  size_t PaddingHeaderSize() const;
  std::optional<RtpPacketToSend> BuildPaddingPacket(bool over_rtx, uint8_t size);
  bool AddressAsMediaPadding(RtpPacketToSend& packet);
  bool AddressAsRtxPadding(RtpPacketToSend& packet);

  const RtpRtcpModuleConfig config_;
  const EngineSharedState& engine_state_;
  const int64_t clock_delta_ms_;  // Our clock less the process clock.
  const bool send_side_bwe_with_overhead_;
  std::unique_ptr<RTPSenderAudio> audio_sender_;
  std::unique_ptr<RTPSenderVideo> video_sender_;
  std::optional<BacklogRules> backlog_rules_;  // With a pacer.
  RtpPacketHistory packet_history_;
  RtpSendStatistics statistics_{config_};

  std::atomic<bool> sending_media_ = true;
  std::atomic<size_t> max_packet_size_ = 1472;
  std::atomic<int> rtx_mode_ = 0;
  std::atomic<bool> is_hardware_encoder_ = false;
  std::atomic<int32_t> resend_rtt_ms_ = 0;
  std::atomic<int32_t> nack_request_count_ = 0;
  std::atomic<int64_t> audio_packets_sent_ = 0;
  std::atomic<int64_t> key_frames_logged_ = 0;

  mutable CriticalSection send_lock_;
  rtc::Random random_;
  std::optional<uint32_t> ssrc_;
  std::vector<uint32_t> csrcs_;
  RtpSendState state_;  // With the next sequence number, and the times of the last packet.
  bool sequence_number_forced_ = false;
  bool last_packet_marker_bit_ = false;
  uint16_t media_sequence_counter_ = 0;
  std::optional<uint8_t> payload_type_;
  std::map<int8_t, PayloadRecord> payload_type_map_;
  RtpHeaderExtensionMap header_extension_map_;
  PlayoutDelayTracker playout_delay_tracker_;
  std::optional<uint32_t> rtx_ssrc_;
  uint16_t sequence_number_rtx_ = 0;
  std::map<int8_t, int8_t> rtx_payload_type_map_;  // By the media's payload type.
  bool audio_twcc_logged_ = false;
  uint32_t failed_resend_count_ = 0;
  int64_t last_failed_resend_log_ms_;

  // Audio retransmissions that wait in the pacer.
  std::mutex resend_cache_lock_;
  std::deque<RtpPacketToSend> audio_resend_cache_;
};

}  // namespace rtqos
