// How the RTP sender fills the pacer's padding budget: with real packets where it can, since those
// also protect the media, and otherwise with packets of nothing but padding.

#include <algorithm>
#include <limits>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtp/rtp_sender.h"

namespace rtqos {
namespace {

// Has to fit in one byte: RTP keeps the padding length in the last octet, and BuildPaddingPacket
// takes the size as a uint8_t.
constexpr int32_t kMaxPaddingLength = 224;
// Marks padding for the congestion controller outside the extended protocol: such a packet carries
// the next media packet's sequence number without advancing it.
constexpr uint8_t kSequenceSharingPaddingPayloadType = 63;

// When real packets are fitted to a budget.
constexpr int32_t kNegligibleBytes = 200;
constexpr int32_t kMaxMediaOvershootBytes = 250;
constexpr int32_t kMaxFittingOvershootBytes = 50;
// A payload of at most 949 bytes leaves at least 51 below kToppedUpSize, so the padding worked out
// in SendFittingPackets is always positive.
constexpr int32_t kMaxToppedUpPayload = 949;
constexpr int32_t kToppedUpSize = 1000;
constexpr uint32_t kMaxPaddingPacketsPerSecond = 250;

// Sizes in bytes, used to reserve header room before a padding packet is built. They have to match
// what BuildPaddingPacket writes, such as two bytes for the transport sequence number.
constexpr RtpHeaderExtensionMap::ExtensionSize kPaddingExtensions[] = {
    {RtpExtensionType::kAbsoluteSendTime, 3},
    {RtpExtensionType::kTransmissionTimeOffset, 3},
    {RtpExtensionType::kTransportSequenceNumber, 2},
    {RtpExtensionType::kPlayoutDelay, 3},
};

// Signed on purpose: real packets may overshoot the budget, and what is left then goes below zero.
int32_t PayloadBytes(const RtpPacketToSend& packet) { return packet.PayloadSize(); }

}  // namespace

// Real packets go first, and SendPadData covers only what they leave. The result can exceed
// `bytes`, as whole packets rarely match the budget exactly.
size_t RTPSender::TimeToSendPadding(size_t bytes, const PaceInfo& pace_info) {
  if (bytes == 0 || !sending_media_) return 0;
  const bool fits_packets = Gray().enable_padding_opt_mode;
  const size_t sent = fits_packets ? TrySendBestFittingPayloads(bytes, pace_info)
                                   : TrySendRedundantPayloads(bytes, pace_info);
  RQSE_LOG(LS_VERBOSE) << " BBRBW  padding_needed  TrySendRedundantPayloads  first bytes_sent "
                       << sent << " first padding left " << static_cast<int64_t>(bytes - sent);
  // When packets are fitted, a remainder of up to 200 bytes is dropped: 800 sent of 1000 is
  // enough. Past this line `bytes - sent` is positive, so the unsigned subtraction cannot wrap.
  if (sent + (fits_packets ? kNegligibleBytes : 0) >= bytes) return sent;

  const size_t extra = SendPadData(bytes - sent, pace_info);
  RQSE_LOG(LS_VERBOSE) << " BBRBW  padding_needed  SendPadData  secondbytes bytes_sent " << extra
                       << " secondbytes padding bytes_sent " << sent + extra;
  return sent + extra;
}

size_t RTPSender::TrySendRedundantPayloads(size_t bytes, const PaceInfo& pace_info) {
  size_t sent = 0;
  // Asks for the packet closest to the remaining budget each time, and gives up when history has
  // none or a send fails. Only payload bytes count towards the budget.
  while (sent < bytes && (rtx_mode_ & kRtxRedundantPayloads)) {
    std::optional<RtpPacketToSend> packet = packet_history_.GetClosestSizedPacket(bytes - sent);
    if (!packet || !PrepareAndSendPacket(*packet, {.rtx = true, .padding = true}, pace_info)) break;
    sent += packet->PayloadSize();
  }
  return sent;
}

size_t RTPSender::TrySendBestFittingPayloads(size_t bytes, const PaceInfo& pace_info) {
  const int32_t rtt_ms = resend_rtt_ms_;
  int32_t left = bytes;
  int32_t packets = 0;

  // Three stages share the budget, each working on what the one before left. With 1500 bytes,
  // resending 900 leaves 600, so media may take up to 850; if it takes 500, the last 100 are
  // negligible and nothing more is fitted. The first stage has no effective limit, so `left` may
  // turn negative.
  const int32_t resent =
      SendStoredAsPadding(packet_history_.GetBestRetranPaddingSN(left, rtt_ms),
                          std::numeric_limits<int32_t>::max(), pace_info, packets);
  left -= resent;

  const uint32_t packet_rate = statistics_.PaddingPacketsPerSecond();
  const int32_t media =
      packet_rate > kMaxPaddingPacketsPerSecond
          ? 0
          : SendStoredAsPadding(packet_history_.GetBestMediaPaddingSN(left, rtt_ms),
                                left + kMaxMediaOvershootBytes, pace_info, packets);
  left -= media;

  const int32_t fitted = left > kNegligibleBytes ? SendFittingPackets(left, pace_info, packets) : 0;
  RQSE_LOG(LS_VERBOSE) << "[PADDING] TrySendBestFittingPayloads bytes_to_send " << bytes
                       << " bytes_left " << left - fitted << " re_size " << resent << " media_size "
                       << media << " fit_size " << fitted << " padding_counter " << packets
                       << " padding_count_rate " << packet_rate << " padding_mode_ " << 0;
  return resent + media + fitted;
}

// Stops at the first packet that would take the total past `limit`.
int32_t RTPSender::SendStoredAsPadding(std::span<const uint16_t> sequence_numbers, int32_t limit,
                                       const PaceInfo& pace_info, int32_t& packets) {
  int32_t sent = 0;
  for (const uint16_t sequence_number : sequence_numbers) {
    std::optional<RtpPacketToSend> packet = packet_history_.GetPacketAndSetSendTime(
        sequence_number, 0, /*retransmit=*/false, config_.audio);
    // A packet that has left history is skipped, while one that is too large ends the loop. Only
    // packets that were sent count.
    if (!packet) {
      RQSE_LOG(LS_VERBOSE) << "ResendPacket packet not found  pktid " << sequence_number;
      continue;
    }
    if (sent + PayloadBytes(*packet) > limit) break;
    if (PrepareAndSendPacket(*packet, {.padding = true}, pace_info)) {
      sent += PayloadBytes(*packet);
      ++packets;
    }
  }
  return sent;
}

int32_t RTPSender::SendFittingPackets(int32_t bytes, const PaceInfo& pace_info, int32_t& packets) {
  int32_t left = bytes;
  for (RtpPacketToSend& packet : packet_history_.GetBestFittingPackets(bytes)) {
    if (left < kNegligibleBytes) break;
    // With 500 bytes left, a packet of 1200 exceeds 550 and is replaced by the stored one closest
    // to 500.
    if (PayloadBytes(packet) > left + kMaxFittingOvershootBytes) {
      std::optional<RtpPacketToSend> closer = packet_history_.GetClosestSizedPacket(left);
      if (!closer) break;
      packet = std::move(*closer);
    }
    const int32_t payload = PayloadBytes(packet);
    if (payload < left && payload <= kMaxToppedUpPayload) {
      // The lock is for random_, which SetPadding draws on. It is released before the send,
      // because collaborators such as the transport must not be called under it.
      const CriticalSectionScope lock(send_lock_);
      // With 1500 bytes left, a payload of 700 gets min(800, 300, 224) = 224 bytes of padding, and
      // one of 800 gets min(700, 200, 224) = 200.
      packet.SetPadding(std::min({left - payload, kToppedUpSize - payload, kMaxPaddingLength}),
                        random_);
    }
    if (PrepareAndSendPacket(packet, {.padding = true}, pace_info)) {
      // Padding counts here too, unlike in the other stages, since it was added to fill the
      // budget.
      left -= payload + packet.PaddingSize();
      ++packets;
    }
  }
  return bytes - left;
}

size_t RTPSender::SendPadData(size_t bytes, const PaceInfo& pace_info) {
  const size_t header_size = PaddingHeaderSize();
  const size_t max_size = max_packet_size_;
  // The size check also keeps the subtraction below from wrapping.
  if (engine_state_.bypass_bitrate_control || max_size <= header_size) return 0;
  const size_t per_packet = std::min<size_t>(max_size - header_size, kMaxPaddingLength);
  RQSE_LOG(LS_VERBOSE) << " BBRBW SendPadData padding_bytes_in_packet " << per_packet
                       << " max_payload_size " << max_size - header_size << " kMaxPaddingLength "
                       << kMaxPaddingLength;

  // Read once, so that all packets of one call go out on the same stream even if the mode changes
  // meanwhile.
  const bool over_rtx = rtx_mode_ != 0;
  size_t sent = 0;
  while (sent < bytes && sending_media_) {
    RQSE_LOG(LS_VERBOSE) << " BBRBW SendPadData  bytes_sent " << sent << " bytes " << bytes;
    // If the packet size allows 224 bytes, a budget of 500 becomes 224, 224 and 52, so padding
    // never overshoots. The sending flag is checked again each round, as another thread may clear
    // it.
    std::optional<RtpPacketToSend> packet =
        BuildPaddingPacket(over_rtx, std::min(bytes - sent, per_packet));
    if (!packet) break;
    sent += packet->PaddingSize();
    if (!Transmit(*packet, {.rtx = over_rtx, .padding = true}, pace_info)) break;
  }
  return sent;
}

size_t RTPSender::PaddingHeaderSize() const {
  const CriticalSectionScope lock(send_lock_);
  return rtp::Packet::kFixedHeaderSize + 4 * csrcs_.size() +
         header_extension_map_.ExtensionBlockSize(kPaddingExtensions);
}

std::optional<RtpPacketToSend> RTPSender::BuildPaddingPacket(bool over_rtx, uint8_t size) {
  using enum RtpExtensionType;
  // Held throughout, so that the stream's identity, its timestamps and the sequence number taken
  // belong together. The two addressing methods rely on it.
  const CriticalSectionScope lock(send_lock_);
  RtpPacketToSend packet(&header_extension_map_, config_.protocol_mode);
  // Defaults from the last media packet; AddressAsRtxPadding may move them forward.
  packet.SetTimestamp(state_.timestamp);
  packet.capture_time_ms = state_.capture_time_ms;
  if (!(over_rtx ? AddressAsRtxPadding(packet) : AddressAsMediaPadding(packet)))
    return std::nullopt;
  // Has to follow the addressing, which sets a payload type of its own.
  if (Gray().enable_gcc_padding && !IsExtendedProtocolMode(config_.protocol_mode)) {
    packet.SetPayloadType(kSequenceSharingPaddingPayloadType);
  }
  // Without a capture time there is nothing for the offset to relate to.
  if (packet.capture_time_ms > 0) {
    packet.SetExtension(kTransmissionTimeOffset, EncodeTransmissionTimeOffset(0));
  }
  packet.SetExtension(kAbsoluteSendTime, EncodeAbsoluteSendTime(0));
  packet.SetExtension(kTransportSequenceNumber, EncodeNumber<2>(0));
  packet.SetPadding(size, random_);
  return packet;
}

bool RTPSender::AddressAsMediaPadding(RtpPacketToSend& packet) {
  // Padding never splits a video frame.
  if (!payload_type_ || (!config_.audio && !last_packet_marker_bit_)) return false;
  if (!ssrc_) {
    RQSE_LOG(LS_ERROR) << "SSRC unset.";
    return false;
  }
  packet.SetSsrc(*ssrc_);
  packet.SetPayloadType(*payload_type_);
  // With congestion control's padding, or in the extended protocol, padding takes the number of
  // the media packet that follows, so that it never opens a gap in the media's numbers; a receiver
  // sets packets of nothing but padding aside before it looks at their numbers.
  packet.SetSequenceNumber(state_.sequence_number);
  // If the next number is 100, padding that shares it leaves 100 for the media packet. Otherwise
  // padding uses up 100 and media goes on at 101. The refusals above come first, so they cost no
  // number.
  if (!Gray().enable_gcc_padding && !IsExtendedProtocolMode(config_.protocol_mode)) {
    ++state_.sequence_number;
  }
  return true;
}

bool RTPSender::AddressAsRtxPadding(RtpPacketToSend& packet) {
  using enum RtpExtensionType;
  // Before any media, the receiver can only use padding that tells when it was sent.
  const bool is_timed = header_extension_map_.IsRegistered(kAbsoluteSendTime) ||
                        (header_extension_map_.IsRegistered(kTransportSequenceNumber) &&
                         config_.transport_sequence_number_allocator);
  // Unlike media padding, this does not wait for the end of a video frame: RTX has its own SSRC
  // and sequence numbers, so the media's numbering is not touched.
  if (!state_.media_has_been_sent && !is_timed) return false;
  if (!rtx_ssrc_) {
    RQSE_LOG(LS_ERROR) << "RTX SSRC unset.";
    return false;
  }
  if (rtx_payload_type_map_.empty()) return false;
  packet.SetSsrc(*rtx_ssrc_);
  // Padding repeats no particular packet, so the first mapping serves, which is that of the lowest
  // media payload type.
  packet.SetPayloadType(rtx_payload_type_map_.begin()->second);
  // With congestion control's padding, the number of the resent packet that follows.
  packet.SetSequenceNumber(sequence_number_rtx_);
  if (!Gray().enable_gcc_padding) ++sequence_number_rtx_;
  if (state_.last_timestamp_time_ms > 0) {
    // Moves both times on by the time since the last media packet: after 40 ms, the capture time
    // grows by 40 and the timestamp by 40 * kVideoTicksPerMs. Without this, padding during a pause
    // would keep repeating the old timestamp.
    const int64_t elapsed_ms = config_.clock->NowMs() - state_.last_timestamp_time_ms;
    packet.SetTimestamp(state_.timestamp + elapsed_ms * kVideoTicksPerMs);
    packet.capture_time_ms += elapsed_ms;
  }
  return true;
}

}  // namespace rtqos
