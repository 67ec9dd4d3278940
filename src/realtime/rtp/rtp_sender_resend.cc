// How the RTP sender answers a NACK.

#include <algorithm>
#include <sstream>

#include "base/trace.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtp/rtp_sender.h"

namespace rtqos {
namespace {

constexpr int64_t kResendMarginMs = 5;
constexpr size_t kMaxCachedAudioPackets = 30;
constexpr int64_t kFailedResendLogIntervalMs = 60'000;

void LogNack(std::span<const uint16_t> asked, std::span<const RtpPacketToSend> found,
             int64_t now_ms) {
  std::ostringstream request;
  for (const uint16_t sequence_number : asked) request << sequence_number << ",";
  RQSE_LOG(LS_VERBOSE) << "[padding]nack req: req_count:" << asked.size() << " :" << request.str();
  if (found.empty()) return;
  std::ostringstream answer;
  for (const RtpPacketToSend& packet : found) {
    answer << "[sn:" << packet.SequenceNumber() << ",diff:" << now_ms - packet.capture_time_ms
           << ",size:" << packet.PayloadSize() << "],";
  }
  RQSE_LOG(LS_VERBOSE) << "[padding]nack ack: ack_count:" << found.size() << " :" << answer.str();
}

}  // namespace

// The lookup comes first and sets the send times in the history; the packets found then go out in
// the order they were asked for. nack_request_count_ moves on only when something was found, and
// the packets answering one NACK share its value as their resend number.
void RTPSender::OnReceivedNACK(std::span<const uint16_t> sequence_numbers, int64_t avg_rtt_ms) {
  const rtc::TraceScope trace(
      kRtpTraceCategory, "RTPSender::OnReceivedNACK",
      {{"num_seqnum", std::ssize(sequence_numbers)}, {"avg_rtt", avg_rtt_ms}});
  // The larger value wins: with a floor of 100 and an average of 40, rtt_ms is 100 and the minimum
  // resend time is 105.
  const int64_t rtt_ms = std::max<int64_t>(engine_state_.nack_rtt_floor_ms, avg_rtt_ms);
  resend_rtt_ms_ = rtt_ms;
  const int64_t min_resend_time_ms = rtt_ms + kResendMarginMs;

  std::vector<RtpPacketToSend> packets = GetPacketsForResend(sequence_numbers, min_resend_time_ms);
  if (IsVerboseLogOn()) LogNack(sequence_numbers, packets, config_.clock->NowMs());
  // The pacer counts the frames that never reach the receiver whole.
  for (const RtpPacketHistory::LateFrame& frame : packet_history_.TakeFramesTooLateToResend()) {
    if (!config_.audio && config_.paced_sender) {
      config_.paced_sender->CountVideoFrameNotSent(frame.ssrc, frame.capture_time_ms);
    }
  }
  if (packets.empty()) return;
  const int32_t resend_number = ++nack_request_count_;
  for (RtpPacketToSend& packet : packets) {
    // A packet that fails is counted and the loop goes on, so one refusal does not hold back the
    // others.
    if (!ReSendPacket(packet, min_resend_time_ms, resend_number)) {
      CountFailedResend(packet.SequenceNumber());
    }
  }
}

// Numbers the history does not give back are skipped, so the result can be shorter than the
// request, or empty, but it keeps the request's order.
std::vector<RtpPacketToSend> RTPSender::GetPacketsForResend(
    std::span<const uint16_t> sequence_numbers, int64_t min_resend_time_ms) {
  std::vector<RtpPacketToSend> packets;
  for (const uint16_t sequence_number : sequence_numbers) {
    if (auto packet = packet_history_.GetPacketAndSetSendTime(sequence_number, min_resend_time_ms,
                                                              /*retransmit=*/true, config_.audio)) {
      packets.push_back(std::move(*packet));
    } else {
      RQSE_LOG(LS_VERBOSE) << "ResendPacket packet not found  pktid " << sequence_number
                           << " min_resend_time " << min_resend_time_ms;
    }
  }
  return packets;
}

// Without the pacer, true means the packet was sent. With it, true means only that the packet was
// queued; the send itself comes later, through TimeToSendPacket.
bool RTPSender::ReSendPacket(RtpPacketToSend& packet, int64_t min_resend_time_ms,
                             int32_t resend_number) {
  RateLimiter* limiter = config_.retransmission_rate_limiter;
  // The charge is the size of the original packet, without the bytes that BuildRtxPacket may add.
  // A null limiter means no cap is applied here.
  if (limiter && !limiter->TryUseRate(packet.Size())) {
    RQSE_LOG(LS_VERBOSE) << "ReSendPacket  can not TryUseRate  pktid " << packet.SequenceNumber()
                         << " min_resend_time " << min_resend_time_ms << " pktsize "
                         << packet.Size();
    // The lookup in GetPacketsForResend already recorded this resend. It has to be taken back, or
    // the next NACK for the packet could be turned down as too early although nothing went out.
    packet_history_.ForgetResend(packet.SequenceNumber());
    return false;
  }
  if (!UsesPacer()) {
    const bool rtx = rtx_mode_ & kRtxRetransmissions;
    if (PrepareAndSendPacket(packet, {.rtx = rtx, .retransmit = true}, {})) return true;
    RQSE_LOG(LS_VERBOSE) << "PrepareAndSendPacket returns false pktid " << packet.SequenceNumber()
                         << " min_resend_time " << min_resend_time_ms << " is_rtx " << rtx
                         << " pktsize " << packet.Size();
    return false;
  }

  // Into the cache first: the pacer's thread may ask for the packet at once.
  if (config_.audio) {
    // Only audio needs this copy: TimeToSendPacket takes resent audio from this cache, but resent
    // video from the packet history.
    const std::lock_guard lock(resend_cache_lock_);
    audio_resend_cache_.push_back(packet);
    // The oldest packet makes room: the 31st pushes out the first. If the pacer asks for that one
    // later, SendCachedAudio finds nothing and returns true.
    if (audio_resend_cache_.size() > kMaxCachedAudioPackets) audio_resend_cache_.pop_front();
  }
  const PacedPacket paced = Describe(packet, PacketPriority::kRetransmission);
  Enqueue(packet, paced, {.resend_no = resend_number, .is_screen = config_.video_kind_flag});
  RQSE_LOG(LS_VERBOSE) << "ReSendPacket insert to paced_sender  priori "
                       << static_cast<int>(paced.priority) << " ssrc " << paced.ssrc << " sn "
                       << paced.sequence_number << " pktsize " << packet.Size();
  return true;
}

// True means there is nothing left to do, either because the packet went out or because it is no
// longer cached. False means the send failed and the packet is back in the cache.
bool RTPSender::SendCachedAudio(uint16_t sequence_number, SendKind kind,
                                const PaceInfo& pace_info) {
  std::unique_lock lock(resend_cache_lock_);
  const auto cached =
      std::ranges::find(audio_resend_cache_, sequence_number, &RtpPacketToSend::SequenceNumber);
  if (cached == audio_resend_cache_.end()) return true;
  // The packet is moved out and its slot erased before the lock is released, since the iterator
  // may not outlive a change by another thread. The send then runs unlocked, so ReSendPacket can
  // go on adding packets meanwhile.
  RtpPacketToSend packet = std::move(*cached);
  audio_resend_cache_.erase(cached);
  lock.unlock();

  if (PrepareAndSendPacket(packet, kind, pace_info)) return true;
  lock.lock();
  audio_resend_cache_.push_front(std::move(packet));  // The pacer will try again.
  return false;
}

// Failures add up between warnings. If the last warning came at 0 s and resends fail at 10, 20 and
// 61 s, the first two are only counted, and the third logs a count of 3 and starts again from
// zero.
void RTPSender::CountFailedResend(uint16_t sequence_number) {
  const CriticalSectionScope lock(send_lock_);
  ++failed_resend_count_;
  const int64_t now_ms = config_.clock->NowMs();
  if (now_ms - last_failed_resend_log_ms_ < kFailedResendLogIntervalMs) return;
  RQSE_LOG(LS_WARNING) << "Failed resending RTP packet sn " << sequence_number << " av_rtt "
                       << resend_rtt_ms_ << "Failed resending RTP count" << failed_resend_count_;
  last_failed_resend_log_ms_ = now_ms;
  failed_resend_count_ = 0;
}

// RFC 4588.
std::optional<RtpPacketToSend> RTPSender::BuildRtxPacket(const RtpPacketToSend& packet) {
  if (!sending_media_) return std::nullopt;
  RtpPacketToSend rtx(nullptr, packet.Size() + kRtxHeaderSize, config_.protocol_mode);
  rtx.CopyHeaderFrom(packet);
  rtx.capture_time_ms = packet.capture_time_ms;
  // The payload becomes the original sequence number followed by the original payload. The
  // receiver needs that number to put the packet back in its place, because the header gets an RTX
  // number below.
  uint8_t* payload = rtx.AllocatePayload(kRtxHeaderSize + packet.PayloadSize());
  rtc::StoreBigEndian<kRtxHeaderSize>(payload, packet.SequenceNumber());
  std::ranges::copy(packet.Payload(), payload + kRtxHeaderSize);

  // The lock covers the payload type map and the RTX counter; the copying above works on local
  // data and stays outside it.
  const CriticalSectionScope lock(send_lock_);
  const auto payload_type = rtx_payload_type_map_.find(packet.PayloadType());
  if (payload_type == rtx_payload_type_map_.end()) {
    RQSE_LOG(LS_VERBOSE) << "BuildRtxPacket rtx_payload_type_map_ can not find payload type for "
                         << +packet.PayloadType();
    return std::nullopt;
  }
  rtx.SetPayloadType(payload_type->second);
  // RTX packets are numbered on their own. The number is taken after the last early return, so a
  // failed build leaves no gap in the sequence.
  rtx.SetSequenceNumber(sequence_number_rtx_++);
  rtx.SetSsrc(rtx_ssrc_.value_or(0));
  return rtx;
}

}  // namespace rtqos
