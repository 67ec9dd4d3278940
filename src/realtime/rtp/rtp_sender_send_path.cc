// The way of a packet through the RTP sender: to the pacer, back from it, and to the transport.

#include <utility>

#include "base/trace.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtp/audio_uplink_delay_stats.h"
#include "realtime/rtp/rtp_sender.h"
#include "realtime/rtp/rtp_sender_video.h"

namespace rtqos {
namespace {

constexpr int64_t kLoggedAudioPackets = 6;
// With this value of `enable_audio_bw_adpt`, audio is paced even without transport-wide feedback.
constexpr int32_t kAlwaysPaceAudio = 4;

// Called from Transmit just before the packet leaves, so the time spent waiting in the pacer is
// included. A packet captured at 1000 and sent at 1040 gets an offset of 40 ms.
void WriteSendTime(RtpPacketToSend& packet, int64_t now_ms) {
  packet.SetExtension(RtpExtensionType::kAbsoluteSendTime, EncodeAbsoluteSendTime(now_ms));
  // Without a capture time there is nothing to measure from, so such a packet carries only the
  // absolute send time.
  if (packet.capture_time_ms <= 0) return;
  packet.SetExtension(RtpExtensionType::kTransmissionTimeOffset,
                      EncodeTransmissionTimeOffset(now_ms - packet.capture_time_ms));
  packet.StampVideoTiming(VideoTimingDelta::kPacerExit, now_ms);
}

// Works on the shared switch itself, through a reference, so SendToNetwork sends later audio
// directly. A value of 1 becomes 0, while 4 stays. The early return at 0 also keeps the log line
// from repeating with each packet.
void StopPacingAudio() {
  GraySwitches::Switch& paces_audio = Gray().enable_audio_bw_adpt;
  if (paces_audio == 0 || paces_audio == kAlwaysPaceAudio) return;
  paces_audio = 0;
  RQSE_LOG(LS_INFO) << "#audio_twcc because sfu not support audio_twcc "
                       "ZorvGlobalConfig::qos_config.enable_audio_bw_adpt is change to 0";
}

void Trace(rtc::TracePhase phase, const char* name, const RtpPacketToSend& packet) {
  rtc::TraceAddEvent(phase, kRtpTraceCategory, name,
                     {{"timestamp", packet.Timestamp()}, {"seqnum", packet.SequenceNumber()}});
}

}  // namespace

// Asked again for each packet, because the engine state can turn the pacer off while the sender
// runs.
bool RTPSender::UsesPacer() const {
  return config_.paced_sender && !engine_state_.bypass_bitrate_control;
}

// There are two ways out. The direct one sends on the calling thread and returns the transport's
// result; the paced one stores and queues the packet, and true then says nothing yet about the
// send.
bool RTPSender::SendToNetwork(RtpPacketToSend packet, Storage storage, PacketPriority priority,
                              bool is_screen) {
  if (!UsesPacer() || (priority == PacketPriority::kAudio && !Gray().enable_audio_bw_adpt)) {
    const bool sent = PrepareAndSendPacket(packet, {}, {});
    // Stored even if the send failed, so that a later NACK can still find the packet. The move is
    // allowed only here, after the packet has been sent.
    if (storage == Storage::kAllowRetransmission) {
      packet_history_.PutRtpPacket(std::move(packet), storage, /*sent=*/true);
    }
    return sent;
  }

  const PacedPacket paced = Describe(packet, priority);
  RQSE_LOG(LS_VERBOSE) << "SendToNetwork::send_to_pacer---diff="
                       << config_.clock->NowMs() - packet.capture_time_ms
                       << " ,capture_time_ms=" << packet.capture_time_ms
                       << " ,corrected_time_ms=" << paced.capture_time_ms
                       << " ,Timestamp=" << packet.Timestamp()
                       << " ,SequenceNumber=" << paced.sequence_number << " ,Ssrc=" << paced.ssrc;
  // Opens a trace span on the packet with the marker bit; TimeToSendPacket closes it when the
  // pacer releases that packet.
  if (packet.Marker()) Trace(rtc::TracePhase::kBegin, "PacedSend", packet);
  // The history must hold the packet before the pacer hears of it. The pacer gets only a
  // description and asks for the packet by number; a request that came too early would find
  // nothing, and TimeToSendPacket would report it as done.
  packet_history_.PutRtpPacket(packet, storage, /*sent=*/false);
  Enqueue(packet, paced, {.is_screen = is_screen, .frame_end = packet.Marker()});
  return true;
}

// The pacer sees the capture time shifted by clock_delta_ms_, while the packet keeps its own: 5000
// with a delta of -200 is described as 4800. The byte count covers the payload without headers.
PacedPacket RTPSender::Describe(const RtpPacketToSend& packet, PacketPriority priority) const {
  return {.priority = priority,
          .ssrc = packet.Ssrc(),
          .sequence_number = packet.SequenceNumber(),
          .capture_time_ms = packet.capture_time_ms + clock_delta_ms_,
          .bytes = packet.PayloadSize(),
          .retransmission = priority == PacketPriority::kRetransmission};
}

void RTPSender::Enqueue(const RtpPacketToSend& packet, const PacedPacket& paced,
                        PacedFrameInfo frame) {
  // Without BBR the pacer gets the bare description: the frame details are not passed on and no
  // backlog rule runs.
  if (!Gray().enable_bbr) {
    config_.paced_sender->InsertPacket(paced);
    return;
  }
  if (const std::optional<int64_t> deleted_ms = backlog_rules_->drop_video_frame_if_need()) {
    packet_history_.SetLastQueueDeleteTime(*deleted_ms);
  }
  if (Gray().enable_pace_sender_drop_t) backlog_rules_->DropPacedTemporalLayers(frame.is_screen);
  // A key frame or recovery frame does not build on the video still waiting, so the queue is
  // cleaned first. This comes before InsertPacket so that the new packet is not in the queue being
  // cleaned. Resends are left out, since an old key frame packet must not clear newer video.
  if (!paced.retransmission &&
      (packet.frame_type == FrameType::kVideoKey || packet.is_ltr_recovery)) {
    backlog_rules_->CleanPacedBuffers(frame.is_screen);
  }
  frame.frame_type = packet.frame_type;
  frame.tid = packet.tid;
  frame.is_ltr_recovery = packet.is_ltr_recovery;
  config_.paced_sender->InsertPacket(paced, frame);
}

// The pacer's way back into the sender. False means that a send was tried and failed; true also
// covers the cases where there is nothing to send, such as stopped media, another SSRC or a packet
// that is gone.
bool RTPSender::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, bool retransmission,
                                 const PaceInfo& pace_info) {
  if (!sending_media_ || ssrc != Ssrc()) return true;
  const SendKind kind{.rtx = retransmission && (rtx_mode_ & kRtxRetransmissions),
                      .retransmit = retransmission};
  if (config_.audio && retransmission) return SendCachedAudio(sequence_number, kind, pace_info);

  // The minimum resend time is 0 here because GetPacketsForResend applied the real one when the
  // NACK came in and set the send time then. Applying it again would hold back the very resend
  // that was just queued.
  std::optional<RtpPacketToSend> packet = packet_history_.GetPacketAndSetSendTime(
      sequence_number, 0, retransmission, /*log_resend=*/false);
  if (!packet) return true;
  if (!retransmission && packet->Marker()) Trace(rtc::TracePhase::kEnd, "PacedSend", *packet);
  return PrepareAndSendPacket(*packet, kind, pace_info);
}

bool RTPSender::PrepareAndSendPacket(RtpPacketToSend& packet, SendKind kind,
                                     const PaceInfo& pace_info) {
  Trace(rtc::TracePhase::kInstant, "PrepareAndSendPacket", packet);
  // With RTX the copy is what gets sent, and the send-time extensions are written into it, not
  // into the original. If the copy cannot be built the call fails; it does not fall back to the
  // plain packet.
  std::optional<RtpPacketToSend> rtx = kind.rtx ? BuildRtxPacket(packet) : std::nullopt;
  if ((kind.rtx && !rtx) || !Transmit(rtx ? *rtx : packet, kind, pace_info)) return false;
  // Taken only now, because BuildRtxPacket and Transmit take send_lock_ themselves.
  const CriticalSectionScope lock(send_lock_);
  state_.media_has_been_sent = true;
  return true;
}

// The last steps, which padding-only packets take too.
bool RTPSender::Transmit(RtpPacketToSend& packet, SendKind kind, const PaceInfo& pace_info) {
  // Read once, so that the header extensions, the delay statistics and the logs agree on the send
  // time.
  const int64_t now_ms = config_.clock->NowMs();
  WriteSendTime(packet, now_ms);
  const std::optional<uint16_t> number = UpdateTransportSequenceNumber(packet);
  // Registered before the packet leaves, so that feedback cannot arrive for a number the observer
  // has not seen.
  if (number) AddPacketToTransportFeedback(*number, packet, pace_info);

  // Delay is measured on first sends with a payload. A resend would add the wait for the NACK, and
  // padding carries no media to measure.
  if (!kind.rtx && !kind.retransmit && packet.PayloadSize() > 0) {
    statistics_.UpdateDelayStatistics(packet, now_ms);
    if (config_.send_packet_observer && number && packet.capture_time_ms > 0) {
      config_.send_packet_observer->OnSendPacket(*number, packet.capture_time_ms, packet.Ssrc());
    }
  }
  if (config_.audio) {
    AudioUplinkDelayStats::Instance().OnPacketSent(packet.Timestamp(), now_ms, packet.Ssrc());
  }
  LogMilestones(packet, now_ms);
  if (!SendPacketToNetwork(packet, number)) return false;
  statistics_.UpdateRtpStats(packet, kind, video_sender_ && video_sender_->IsFecPacket(packet));
  return true;
}

// Returns a number only if it was also written into the packet. The packet must already have room
// for the extension; this method fills the slot but does not add one.
std::optional<uint16_t> RTPSender::UpdateTransportSequenceNumber(RtpPacketToSend& packet) {
  constexpr RtpExtensionType kType = RtpExtensionType::kTransportSequenceNumber;
  const CriticalSectionScope lock(send_lock_);
  if (!header_extension_map_.IsRegistered(kType)) {
    StopPacingAudio();
    return std::nullopt;
  }
  // The exchange runs only for audio, and its old value is false just once, so the line is logged
  // once per sender.
  if (config_.audio && !std::exchange(audio_twcc_logged_, true)) {
    RQSE_LOG(LS_INFO) << "#audio_twcc audio_twcc_is_enable ";
  }
  // A number that no packet carries would be reported lost.
  if (!config_.transport_sequence_number_allocator || packet.FindExtension(kType).empty()) {
    return std::nullopt;
  }
  const uint16_t number =
      config_.transport_sequence_number_allocator->NextTransportSequenceNumber();
  packet.SetExtension(kType, EncodeNumber<2>(number));
  RQSE_LOG(LS_VERBOSE) << " RTPSender::UpdateTransportSequenceNumber  seq_num "
                       << packet.SequenceNumber() << " packet_id " << number << " hdrsz "
                       << packet.HeadersSize() << " plsz " << packet.PayloadSize();
  return number;
}

void RTPSender::AddPacketToTransportFeedback(uint16_t number, const RtpPacketToSend& packet,
                                             const PaceInfo& pace_info) {
  TransportFeedbackObserver* observer = config_.transport_feedback_observer;
  if (observer == nullptr) return;
  // Decides whether headers count towards the bandwidth estimate: a 1200-byte packet with 20 bytes
  // of headers is reported as 1200 or as 1180.
  const bool counts_headers = send_side_bwe_with_overhead_ ||
                              (config_.audio && IsExtendedProtocolMode(config_.protocol_mode));
  // Ssrc() is the sender's own media SSRC, so an RTX packet is reported under it too and not under
  // the SSRC in its header.
  observer->AddPacket(Ssrc(), number, packet.Size() - (counts_headers ? 0 : packet.HeadersSize()),
                      pace_info);
  if (video_sender_) video_sender_->OnChangedNetworkParameters(observer->GetFeedbackStats());
}

bool RTPSender::SendPacketToNetwork(const RtpPacketToSend& packet,
                                    std::optional<uint16_t> transport_number) {
  statistics_.UpdateRtpOverhead(packet);
  const RtpSendOptions options{
      .transport_sequence_number = transport_number ? *transport_number : -1,
      .marker = packet.Marker(),
      .payload_type = packet.PayloadType(),
      .padding_size = packet.PaddingSize(),
      .sequence_number = packet.SequenceNumber(),
      .timestamp = packet.Timestamp(),
      .ssrc = packet.Ssrc()};
  // A missing transport counts as a failed send.
  const bool sent =
      config_.outgoing_transport && config_.outgoing_transport->SendRtp(packet.Data(), options);
  rtc::TraceAddEvent(rtc::TracePhase::kInstant, kRtpTraceCategory, "RTPSender::SendPacketToNetwork",
                     {{"size", std::ssize(packet.Data())}, {"sent", int64_t{sent}}});
  if (!sent) RQSE_LOG(LS_WARNING) << "Transport failed to send packet.";
  return sent;
}

// The first audio packets, and the end of every key frame.
void RTPSender::LogMilestones(const RtpPacketToSend& packet, int64_t now_ms) {
  const int64_t cost_ms = now_ms - packet.capture_time_ms;
  if (config_.audio) {
    // Counts padding and resends too, and runs before the transport is called. If the third packet
    // is padding, the logged indexes are 1, 2, 4, 5 and 6.
    const int64_t count = ++audio_packets_sent_;
    if (count > kLoggedAudioPackets || packet.PaddingSize() != 0) return;
    RQSE_LOG(LS_INFO) << "send a_pkt to net: idx=" << count << ", ssrc:" << packet.Ssrc()
                      << ", sn:" << packet.SequenceNumber() << ", tm:" << packet.Timestamp()
                      << ", cost:" << cost_ms;
  } else if (packet.frame_type == FrameType::kVideoKey && packet.Marker()) {
    const int64_t count = ++key_frames_logged_;
    const std::optional<PictureIdInfo> id = packet.ReadPictureIdExtension();
    RQSE_LOG(LS_INFO) << "send v_key_pkt to net: idx=" << count << ", ssrc:" << packet.Ssrc()
                      << ", sn_num:" << (id ? id->packet_index : -1)
                      << ", sn:" << packet.SequenceNumber() << ", tm:" << packet.Timestamp()
                      << ", pid:" << (id ? id->picid : -1) << ", cost:" << cost_ms;
  }
}

}  // namespace rtqos
