/*
 * Cuts encoded video frames into RTP packets and passes them to the RTP sender. SendVideo first
 * lets Admits refuse or drop the frame, then builds two model packets, one for the end of the
 * frame and one for the rest, and sizes the packetizer from their headers. Header space therefore
 * has to be reserved before the packetizer exists. Each piece then gets its payload, sequence
 * number and picture ID, in that order, before it is sent. Settings are atomics that can change
 * between frames, while lock_ guards the frame counts, the bitrate and the FEC parameters.
 */
#include "realtime/rtp/rtp_sender_video.h"

#include <utility>

#include "base/trace.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr size_t kRedHeaderSize = 1;
constexpr uint32_t kWendModeWithoutRed = 2;
// Temporal layers 0 and 1 are never refused by the engine's refuse_upper_layer_frames flag.
constexpr int kFirstRefusableLayer = 2;
// Keeps the index and the remaining count within their uint8_t fields: with 254 packets the
// highest index is 253. Longer frames are marked as having no packet index.
constexpr size_t kMaxIndexedPackets = 254;

bool IsScreen(const VideoSendHeader& header) {
  return header.content_type == VideoSendHeader::kScreenContent;
}

}  // namespace

// Matches by prefix and by case, so a name with a suffix is still recognized, but "VP8" in
// capitals would come out as kGeneric.
VideoCodecType VideoCodecTypeOfName(std::string_view name) {
  if (name.starts_with("vp8")) return VideoCodecType::kVp8;
  if (name.starts_with("vp9")) return VideoCodecType::kVp9;
  if (name.starts_with("h264")) return VideoCodecType::kH264;
  if (name.starts_with("hevc")) return VideoCodecType::kHevc;
  return VideoCodecType::kGeneric;
}

RTPSenderVideo::RTPSenderVideo(const rtmedia::Clock* clock, RTPSender& rtp_sender,
                               const EngineSharedState& engine_state, int32_t protocol_mode)
    : clock_(clock),
      rtp_sender_(rtp_sender),
      engine_state_(engine_state),
      protocol_mode_(protocol_mode) {}

// frame.video_header must not be null. False can also come after some packets have already gone
// out, when a later one cannot be filled or numbered. A packet that the sender fails to send does
// not change the result; SendVideoPacket only logs it.
bool RTPSenderVideo::SendVideo(const OutgoingFrame& frame) {
  const int64_t start_ms = clock_->NowMs();
  if (!Admits(frame)) return false;

  const RtpPacketToSend ordinary = AllocateFramePacket(frame);
  // Starts as a copy and gains the per-frame extensions, so its headers are at least as long as
  // those of the other packets.
  RtpPacketToSend last = ordinary;
  AddFrameExtensions(frame, last);
  const auto packetizer = CreatePacketizer(frame, ordinary.HeadersSize(), last.HeadersSize());
  // A missing packetizer and a payload that cannot be split both end as a count of 0.
  const size_t count =
      packetizer ? packetizer->SetPayloadData(frame.payload, frame.fragmentation) : 0;
  if (count == 0) return false;
  const Storage storage = packetizer->StorageKind(retransmission_settings_);
  // Set only after the frame is known to yield packets, so a frame that fails earlier does not use
  // up the first-frame log.
  const bool is_first_frame = !first_frame_sent_.exchange(true);
  CountFrame(frame, count, is_first_frame);

  for (size_t index = 0; index < count; ++index) {
    // A frame that fits one packet uses `last` straight away, so its extensions are not lost.
    RtpPacketToSend packet = index + 1 == count ? last : ordinary;
    if (!packetizer->NextPacket(packet)) {
      RQSE_LOG(LS_VERBOSE) << "SendVideo failed to get NextPacket";
      return false;
    }
    // The number is taken once the payload is in place, so a packetizer failure leaves no gap that
    // the receiver would take for loss.
    if (!rtp_sender_.AssignSequenceNumber(packet)) {
      RQSE_LOG(LS_VERBOSE) << "SendVideo failed to assign seq_num";
      return false;
    }
    packet.StampVideoTiming(VideoTimingDelta::kPacketizationFinish, clock_->NowMs());
    WritePictureId(*frame.video_header, index, count, packet);
    SendVideoPacket(std::move(packet), storage, *frame.video_header);
    if (is_first_frame && index == 0) {
      RQSE_LOG(LS_VERBOSE) << "Sent first RTP packet of the first video frame (pre-pacer)";
    }
  }

  if (is_first_frame) {
    const int64_t end_ms = clock_->NowMs();
    RQSE_LOG(LS_VERBOSE) << "Sent last RTP packet of the first video frame (pre-pacer)";
    RQSE_LOG(LS_INFO) << "[first_frame] FIRST_FRAME (this:" << this
                      << "): video packetize consume:" << end_ms - start_ms
                      << ", capture_ms:" << frame.capture_time_ms
                      << ", packetize_start:" << start_ms << ", packetize_end:" << end_ms;
  }
  return true;
}

// Two separate checks: the engine can refuse the upper layers outright, and under BBR the backlog
// sets a lowest layer to drop. If that is layer 1, a frame with tid 0 passes and frames with tid 1
// or 2 are dropped. A tid of -1, meaning none, stays below any layer from 0 up.
bool RTPSenderVideo::Admits(const OutgoingFrame& frame) const {
  const VideoSendHeader& header = *frame.video_header;
  if (frame.payload.empty() ||
      (engine_state_.refuse_upper_layer_frames && header.tid >= kFirstRefusableLayer)) {
    RQSE_LOG(LS_WARNING) << "SendVideo frame fail: payload_size:" << frame.payload.size()
                         << ", ssrc:" << rtp_sender_.Ssrc() << ", pid:" << header.pid;
    return false;
  }
  const std::optional<int> dropped_layer = LowestLayerToDrop(engine_state_, IsScreen(header));
  if (!Gray().enable_bbr || !dropped_layer || header.tid < *dropped_layer) {
    RQSE_LOG(LS_VERBOSE) << "SendVideo frame_type " << static_cast<int>(frame.type) << " byte "
                         << frame.payload.size() << " ref_picId_delta " << header.ref_picId_delta
                         << " tid " << header.tid << " handle " << this;
    return true;
  }
  if (IsScreen(header)) {
    RQSE_LOG(LS_INFO) << "SendScreen drop frame  screen_buffer_ms"
                      << engine_state_.screen_queue_level_ms;
  } else {
    RQSE_LOG(LS_INFO) << "SendVideo drop frame  Video_buffer_ms"
                      << engine_state_.pacer_queue_level_ms;
  }
  return false;
}

RtpPacketToSend RTPSenderVideo::AllocateFramePacket(const OutgoingFrame& frame) const {
  const VideoSendHeader& header = *frame.video_header;
  RtpPacketToSend packet = rtp_sender_.AllocatePacket();
  // Reserves room that WritePictureId fills later. The room has to be there now, because the
  // header size measured from this packet decides how much payload fits.
  if (video_type_ == VideoCodecType::kH264 || video_type_ == VideoCodecType::kHevc) {
    packet.ReserveExtension(RtpExtensionType::kPictureId,
                            PictureIdForFecH264::ValueSize(protocol_mode_));
  }
  packet.SetPayloadType(frame.payload_type);
  packet.SetTimestamp(frame.rtp_timestamp);
  packet.capture_time_ms = frame.capture_time_ms;
  packet.frame_type = frame.type;
  packet.tid = header.tid;
  // Enqueue reads this flag and cleans the pacer's queue for such a frame, as it does for a key
  // frame.
  packet.is_ltr_recovery = header.ref_picId_delta == 0 && !header.ltr_flag;
  return packet;
}

// What is said once for each frame rides on its last packet.
void RTPSenderVideo::AddFrameExtensions(const OutgoingFrame& frame, RtpPacketToSend& last) {
  using enum RtpExtensionType;
  const VideoSendHeader& header = *frame.video_header;
  const bool is_key_frame = frame.type == FrameType::kVideoKey;
  // Swapped on every frame, so the next one can see a change. For delta frames with rotations 90,
  // 0, 0, the first two carry the extension and the third does not: the second tells the receiver
  // that the picture is upright again.
  const int32_t previous_rotation = last_rotation_.exchange(header.rotation);
  if (is_key_frame || header.rotation != 0 || previous_rotation != 0) {
    last.SetExtension(kVideoOrientation, EncodeVideoOrientation(header.rotation));
  }
  // Only a non-zero content type is written, and only on key frames.
  if (is_key_frame && header.content_type != 0) {
    last.SetExtension(kVideoContentType, EncodeNumber<1>(header.content_type));
  }
  if (header.video_timing.flags != 0) {
    last.SetExtension(kVideoTiming, EncodeVideoTiming(header.video_timing));
  }
}

// Decides whether a byte is set aside for a RED header; SendVideoPacket does not wrap anything.
// The payload type starts at -1, which counts as off.
bool RTPSenderVideo::IsRedEnabled() const {
  return red_payload_type_ > 0 && engine_state_.wend_mode != kWendModeWithoutRed &&
         (Gray().qos_optimize_h5 || !engine_state_.h5_compatible_flag);
}

std::unique_ptr<RtpPacketizer> RTPSenderVideo::CreatePacketizer(const OutgoingFrame& frame,
                                                                size_t headers_size,
                                                                size_t last_headers_size) const {
  // Leaves room for what may be added later, so that an RTX copy still fits the maximum size. With
  // 20 bytes of headers, RED on, RTX off and a limit of 1200, 1179 bytes remain for payload.
  const size_t overhead = headers_size + (IsRedEnabled() ? kRedHeaderSize : 0) +
                          (rtp_sender_.RtxMode() != 0 ? kRtxHeaderSize : 0);
  const size_t max_size = rtp_sender_.MaxRtpPacketSize();
  // The sizes are unsigned, so without this check the subtraction below would wrap to a huge
  // payload limit.
  if (max_size <= overhead) return nullptr;
  // The second limit is how much less the last packet can hold: headers of 28 bytes against 20
  // take 8 bytes off it. It cannot go negative, since `last` only adds to the ordinary headers.
  return RtpPacketizer::Create(video_type_, {max_size - overhead, last_headers_size - headers_size},
                               frame.video_header->packetization_mode, frame.type);
}

void RTPSenderVideo::CountFrame(const OutgoingFrame& frame, size_t packet_count, bool is_first) {
  const std::lock_guard lock(lock_);
  // The totals are logged before this frame is added to them.
  RQSE_LOG(LS_VERBOSE) << "SendVideo  ft " << static_cast<int>(frame.type) << " pt "
                       << +frame.payload_type << " rtp_ts " << frame.rtp_timestamp << " cap_ts "
                       << frame.capture_time_ms << " pl_sz " << frame.payload.size() << " num_pkts "
                       << packet_count << " first_frame " << is_first << " red_e " << IsRedEnabled()
                       << " sent_frames " << sent_frames_[0] << " " << sent_frames_[1] << " "
                       << sent_frames_[2] << " " << sent_frames_[3];
  // Frames without a layer are not counted. Higher layers wrap around the four slots, so tid 5
  // lands in slot 1; the check for tid >= 0 must come first, because the remainder is computed
  // unsigned.
  if (const int tid = frame.video_header->tid; tid >= 0) ++sent_frames_[tid % sent_frames_.size()];
}

void RTPSenderVideo::WritePictureId(const VideoSendHeader& header, size_t index, size_t count,
                                    RtpPacketToSend& packet) {
  // Taken before the early return, so the media number moves on for packets without a picture ID
  // as well.
  const uint16_t real_sn = rtp_sender_.AllocateMediaSequenceNumber(1);
  const size_t size = packet.FindExtension(RtpExtensionType::kPictureId).size();
  if (size == 0) return;
  // A value of -1 means absent and becomes 255 in the narrow field, so the has_ flags decide
  // whether it counts. For three packets, index 0 goes with 2 remaining and index 2 with 0.
  const PictureIdInfo info{.picid = static_cast<uint16_t>(header.pid),
                           .has_tid = header.tid != -1,
                           .tid = static_cast<uint8_t>(header.tid),
                           .has_refpicid_delta = header.ref_picId_delta != -1,
                           .refpicid_delta = static_cast<uint8_t>(header.ref_picId_delta),
                           .has_real_sn = true,
                           .real_sn = real_sn,
                           .is_hardware_encoder = header.is_hardware_encoder,
                           .non_stand_scc = header.non_stand_scc,
                           .non_stand_rcc = header.non_stand_rcc,
                           .ltr_flag = header.ltr_flag,
                           .extra_bits = header.extra_bits,
                           .has_packet_index = count <= kMaxIndexedPackets,
                           .packet_index = static_cast<uint8_t>(index),
                           .remaining_packets = static_cast<uint8_t>(count - 1 - index)};
  PictureIdForFecH264::Write(packet.ReserveExtension(RtpExtensionType::kPictureId, size), info,
                             protocol_mode_);
}

void RTPSenderVideo::SendVideoPacket(RtpPacketToSend packet, Storage storage,
                                     const VideoSendHeader& header) {
  // Number and size are read here because the packet is moved away below and both are needed
  // afterwards.
  const uint16_t sequence_number = packet.SequenceNumber();
  const size_t size = packet.Size();
  RQSE_LOG(LS_VERBOSE) << " sendvideopkt " << sequence_number << " handle_p " << this;
  RQSE_LOG(LS_VERBOSE) << " tm " << clock_->NowMs() << " tosend seq_num " << sequence_number
                       << " ssrc " << packet.Ssrc() << " mark " << packet.Marker() << " pt "
                       << +packet.PayloadType() << " tstamp " << packet.Timestamp() << " ft "
                       << static_cast<int>(packet.frame_type) << " pktlen " << size << " storage "
                       << static_cast<int>(storage) << " hdrlen " << packet.HeadersSize()
                       << " pldlen " << packet.PayloadSize() << " picid " << header.pid << " tid "
                       << header.tid << " rpicdelta " << header.ref_picId_delta << " fbeg "
                       << +header.fbeg << " codec " << static_cast<int>(header.codec)
                       << " non_stand_scc " << header.non_stand_scc << " non_stand_rcc "
                       << header.non_stand_rcc;
  RQSE_LOG(LS_VERBOSE) << " send normal pkt seq_num " << sequence_number << " ts "
                       << packet.Timestamp() << " ssrc " << packet.Ssrc() << " mb "
                       << packet.Marker() << " pt " << +packet.PayloadType();
  if (!rtp_sender_.SendToNetwork(std::move(packet), storage, PacketPriority::kVideo,
                                 IsScreen(header))) {
    RQSE_LOG(LS_WARNING) << "Failed to send video packet, sn " << sequence_number;
    return;
  }
  rtc::TraceAddEvent(rtc::TracePhase::kInstant, kRtpTraceCategory, "Video::PacketNormal",
                     {{"seqnum", sequence_number}});
  // Taken after the send, so lock_ is not held while the packet passes through the sender. With
  // the pacer in use, the bitrate counts packets as they are queued, headers included.
  const std::lock_guard lock(lock_);
  video_bitrate_.Update(size, clock_->NowMs());
}

// Clears the FEC parameters as well, so SetFecParameters has to come after this call to have an
// effect.
void RTPSenderVideo::SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) {
  red_payload_type_ = red_payload_type;
  ulpfec_payload_type_ = ulpfec_payload_type;
  SetFecParameters({}, {});
}

// Shares red_payload_type_ with SetUlpfecConfig, so the later call decides it. The FEC parameters
// are left alone.
void RTPSenderVideo::SetSecondFecConfig(int red_payload_type, int fec_payload_type) {
  red_payload_type_ = red_payload_type;
  second_fec_payload_type_ = fec_payload_type;
}

// Both sets change under one lock, so a reader holding it never sees a new one beside an old one.
void RTPSenderVideo::SetFecParameters(const FecParameters& delta, const FecParameters& key) {
  const std::lock_guard lock(lock_);
  delta_fec_params_ = delta;
  key_fec_params_ = key;
}

// A RED packet names the type of its content in the first payload byte: with a ULPFEC type of 117,
// a first byte of 117 means FEC. The size check protects that read, and a type left at -1 cannot
// match, since a byte is never negative.
bool RTPSenderVideo::IsFecPacket(const RtpPacketToSend& packet) const {
  if (packet.PayloadType() != red_payload_type_ || packet.PayloadSize() == 0) return false;
  const int inner_type = packet.Payload()[0];
  return inner_type == ulpfec_payload_type_ || inner_type == second_fec_payload_type_;
}

// Called by the RTP sender whenever it registers a packet for transport feedback. It only logs; no
// setting here follows from the values.
void RTPSenderVideo::OnChangedNetworkParameters(const FeedbackStats& network) const {
  RQSE_LOG(LS_VERBOSE) << "RTPSenderVideo::OnChangedNetworkParameters  bitrate_bps "
                       << network.origin_bandwidth_bps << " background loss rate " << +network.loss
                       << " downlink loss rate " << +network.remote_loss << " rtt "
                       << network.rtt_ms;
}

// Returns 0 while there is no rate to report yet.
uint32_t RTPSenderVideo::VideoBitrateSent() {
  const std::lock_guard lock(lock_);
  return video_bitrate_.Rate(clock_->NowMs()).value_or(0);
}

}  // namespace rtqos
