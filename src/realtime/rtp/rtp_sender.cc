#include "realtime/rtp/rtp_sender.h"

#include <algorithm>

#include "base/checks.h"
#include "base/field_trial.h"
#include "base/string_format.h"
#include "base/time_utils.h"
#include "base/trace.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtp/rtp_sender_audio.h"
#include "realtime/rtp/rtp_sender_video.h"

namespace rtqos {
namespace {

constexpr uint16_t kDefaultHistorySize = 600;
constexpr size_t kMaxPayloadNameLength = 31;

std::string CanonicalName(std::string_view name) {
  return rtc::ToLowerAscii(std::string(name.substr(0, kMaxPayloadNameLength)));
}

const EngineSharedState& Required(const EngineSharedState* engine_state) {
  NEXO_CHECK(engine_state != nullptr);
  return *engine_state;
}

}  // namespace

void PlayoutDelayTracker::Update(PlayoutDelay delay, uint16_t next_sequence_number) {
  const int64_t seq = unwrapper_.Unwrap(next_sequence_number);
  const auto take = [&](int32_t wanted_ms, int32_t& current_ms) {
    if (wanted_ms < 0 || wanted_ms == current_ms) return;
    current_ms = wanted_ms;
    change_seq_ = seq;
  };
  take(delay.min_ms, delay_.min_ms);
  take(delay.max_ms, delay_.max_ms);
}

void PlayoutDelayTracker::OnReport(uint32_t extended_high_seq) {
  if (change_seq_ && *change_seq_ < extended_high_seq) change_seq_.reset();
}

std::optional<PlayoutDelay> PlayoutDelayTracker::DelayToSend() const {
  return change_seq_ ? std::optional(delay_) : std::nullopt;
}

RTPSender::RTPSender(const RtpRtcpModuleConfig& config)
    : config_(config),
      engine_state_(Required(config.engine_state)),
      clock_delta_ms_(config.clock == rtmedia::UnixRealTimeClock::Instance()
                          ? 0
                          : config.clock->NowMs() - rtc::NowMillis()),
      send_side_bwe_with_overhead_(
          rtmedia::field_trial::FindFullName("RtMedia-SendSideBwe-WithOverhead")
              .starts_with("Enabled")),
      packet_history_(config.clock, config.engine_state),
      random_(config.clock->NowUs()),
      state_{.start_timestamp = random_.Rand(), .capture_time_ms = 0, .last_timestamp_time_ms = 0},
      last_failed_resend_log_ms_(config.clock->NowMs()) {
  if (config.audio) {
    audio_sender_ = std::make_unique<RTPSenderAudio>(config.clock, *this, engine_state_);
  } else {
    video_sender_ =
        std::make_unique<RTPSenderVideo>(config.clock, *this, engine_state_, config.protocol_mode);
  }
  if (config.paced_sender)
    backlog_rules_.emplace(config.clock, engine_state_, *config.paced_sender, config.audio,
                           config.video_kind_flag);
  packet_history_.SetStorage(true, kDefaultHistorySize);
}

RTPSender::~RTPSender() = default;

int RTPSender::RegisterSendRtpHeaderExtension(RtpExtensionType type, int id) {
  const CriticalSectionScope lock(send_lock_);
  const bool registered = header_extension_map_.RegisterByType(id, type);
  RQSE_LOG(LS_INFO) << "Register HeaderExt ssrc:" << Ssrc() << " tp:" << static_cast<int>(type)
                    << " id:" << id << (registered ? " OK" : " FAIL");
  return registered ? 0 : -1;
}

void RTPSender::DeregisterSendRtpHeaderExtension(RtpExtensionType type) {
  const CriticalSectionScope lock(send_lock_);
  header_extension_map_.Deregister(type);
}

bool RTPSender::IsRtpHeaderExtensionRegistered(RtpExtensionType type) const {
  const CriticalSectionScope lock(send_lock_);
  return header_extension_map_.IsRegistered(type);
}

int RTPSender::RegisterPayload(std::string_view name, int8_t payload_type, int32_t frequency,
                               int32_t rate) {
  PayloadRecord record{CanonicalName(name), frequency, rate};
  const CriticalSectionScope lock(send_lock_);
  if (const auto it = payload_type_map_.find(payload_type); it != payload_type_map_.end()) {
    const PayloadRecord& known = it->second;
    const bool rates_clash = known.rate != 0 && rate != 0 && known.rate != rate;
    if (known.name != record.name || known.frequency != frequency || rates_clash) return -1;
  } else if (audio_sender_) {
    using enum RTPSenderAudio::Registration;
    const auto result = audio_sender_->RegisterAudioPayload(record.name, payload_type, frequency);
    if (result != kMedia) return result == kRefused ? -1 : 0;
  }
  payload_type_map_[payload_type] = std::move(record);
  return 0;
}

int RTPSender::DeregisterSendPayload(int8_t payload_type) {
  const CriticalSectionScope lock(send_lock_);
  return payload_type_map_.erase(payload_type) ? 0 : -1;
}

std::optional<uint8_t> RTPSender::SendPayloadType() const {
  const CriticalSectionScope lock(send_lock_);
  return payload_type_;
}

void RTPSender::SetSsrc(uint32_t ssrc) {
  const CriticalSectionScope lock(send_lock_);
  if (ssrc_ != ssrc && !sequence_number_forced_) state_.sequence_number = 0;
  ssrc_ = ssrc;
}

uint32_t RTPSender::Ssrc() const {
  const CriticalSectionScope lock(send_lock_);
  return ssrc_.value_or(0);
}

void RTPSender::SetCsrcs(std::span<const uint32_t> csrcs) {
  const CriticalSectionScope lock(send_lock_);
  csrcs_.assign(csrcs.begin(), csrcs.end());
}

void RTPSender::SetSequenceNumber(uint16_t sequence_number) {
  const CriticalSectionScope lock(send_lock_);
  state_.sequence_number = sequence_number;
  sequence_number_forced_ = true;
}

void RTPSender::SetStartTimestamp(uint32_t timestamp) {
  const CriticalSectionScope lock(send_lock_);
  state_.start_timestamp = timestamp;
}

void RTPSender::SetRtpState(const RtpSendState& state) {
  const CriticalSectionScope lock(send_lock_);
  state_ = state;
  sequence_number_forced_ = true;
}

RtpSendState RTPSender::GetRtpState() const {
  const CriticalSectionScope lock(send_lock_);
  return state_;
}

void RTPSender::SetRtxSsrc(uint32_t ssrc) {
  const CriticalSectionScope lock(send_lock_);
  rtx_ssrc_ = ssrc;
}

uint32_t RTPSender::RtxSsrc() const {
  const CriticalSectionScope lock(send_lock_);
  return rtx_ssrc_.value_or(0);
}

void RTPSender::SetRtxPayloadType(int payload_type, int associated_payload_type) {
  if (payload_type < 0) {
    RQSE_LOG(LS_ERROR) << "Invalid RTX payload type: " << payload_type << ".";
    return;
  }
  const CriticalSectionScope lock(send_lock_);
  rtx_payload_type_map_[associated_payload_type] = payload_type;
}

void RTPSender::SetRtxState(const RtpSendState& state) {
  const CriticalSectionScope lock(send_lock_);
  sequence_number_rtx_ = state.sequence_number;
}

RtpSendState RTPSender::GetRtxState() const {
  const CriticalSectionScope lock(send_lock_);
  return {.sequence_number = sequence_number_rtx_, .start_timestamp = state_.start_timestamp};
}

void RTPSender::SetSendingMediaStatus(bool sending) {
  if (sending_media_.exchange(sending) == sending) return;
  RQSE_LOG(LS_INFO) << "SendingMedia changed (" << (config_.audio ? "auido" : "video")
                    << "), enable=" << sending;
}

bool RTPSender::SendOutgoingData(const OutgoingFrame& frame) {
  if (!sending_media_) return true;
  if (!CheckPayloadType(frame.payload_type)) {
    RQSE_LOG(LS_ERROR) << "Don't send data with unknown payload type: " << +frame.payload_type
                       << ".";
    return false;
  }
  const rtc::TraceScope trace(
      kTraceCategory, config_.audio ? "Audio" : "Video",
      {{"type", static_cast<int>(frame.type)}, {"timestamp", frame.rtp_timestamp}});
  if (audio_sender_) return audio_sender_->SendAudio(frame);
  if (frame.type == FrameType::kEmpty) return true;
  if (frame.video_header == nullptr) return false;
  NoteVideoHeader(*frame.video_header);
  return video_sender_->SendVideo(frame);
}

// Makes it the current one.
bool RTPSender::CheckPayloadType(int8_t payload_type) {
  if (payload_type < 0) {
    RQSE_LOG(LS_ERROR) << "Invalid payload_type " << +payload_type << ".";
    return false;
  }
  const CriticalSectionScope lock(send_lock_);
  if (payload_type_ == payload_type) return true;
  const auto record = payload_type_map_.find(payload_type);
  if (record == payload_type_map_.end()) {
    RQSE_LOG(LS_WARNING) << "Payload type " << +payload_type << " not registered.";
    return false;
  }
  payload_type_ = payload_type;
  if (video_sender_) video_sender_->SetVideoCodecType(VideoCodecTypeOfName(record->second.name));
  return true;
}

void RTPSender::NoteVideoHeader(const VideoSendHeader& header) {
  if (is_hardware_encoder_.exchange(header.is_hardware_encoder) != header.is_hardware_encoder) {
    RQSE_LOG(LS_INFO) << "is_hardware_encoder: " << !header.is_hardware_encoder << " --> "
                      << header.is_hardware_encoder << ", pid: " << header.pid
                      << ", frames: " << statistics_.key_frames() << "+"
                      << statistics_.delta_frames();
  }
  const CriticalSectionScope lock(send_lock_);
  playout_delay_tracker_.Update(header.playout_delay, state_.sequence_number);
}

void RTPSender::ProcessBitrate() {
  std::unique_lock lock(send_lock_);
  const std::optional<uint32_t> ssrc = ssrc_;
  lock.unlock();
  if (ssrc) statistics_.ProcessBitrate(*ssrc);
}

RtpPacketToSend RTPSender::AllocatePacket() const {
  using enum RtpExtensionType;
  const CriticalSectionScope lock(send_lock_);
  RtpPacketToSend packet(&header_extension_map_, max_packet_size_, config_.protocol_mode);
  packet.SetSsrc(ssrc_.value_or(0));
  packet.SetCsrcs(csrcs_);
  // These three are filled in as the packet leaves.
  packet.SetExtension(kAbsoluteSendTime, EncodeAbsoluteSendTime(0));
  packet.SetExtension(kTransmissionTimeOffset, EncodeTransmissionTimeOffset(0));
  packet.SetExtension(kTransportSequenceNumber, EncodeNumber<2>(0));
  if (const std::optional<PlayoutDelay> delay = playout_delay_tracker_.DelayToSend()) {
    packet.SetExtension(kPlayoutDelay, EncodePlayoutDelay(*delay));
  }
  return packet;
}

bool RTPSender::AssignSequenceNumber(RtpPacketToSend& packet) {
  if (!sending_media_) return false;
  const CriticalSectionScope lock(send_lock_);
  packet.SetSequenceNumber(state_.sequence_number++);
  last_packet_marker_bit_ = packet.Marker();
  state_.timestamp = packet.Timestamp();
  state_.last_timestamp_time_ms = config_.clock->NowMs();
  state_.capture_time_ms = packet.capture_time_ms;
  return true;
}

uint16_t RTPSender::AllocateMediaSequenceNumber(uint16_t count) {
  const CriticalSectionScope lock(send_lock_);
  return std::exchange(media_sequence_counter_, media_sequence_counter_ + count);
}

void RTPSender::OnReceivedReportBlocks(std::span<const ReportBlockData> blocks) {
  const CriticalSectionScope lock(send_lock_);
  for (const ReportBlockData& block : blocks) {
    if (block.source_ssrc != ssrc_) continue;
    playout_delay_tracker_.OnReport(block.extended_high_seq);
    packet_history_.OnReportedHighestSequenceNumber(static_cast<uint16_t>(block.extended_high_seq));
  }
}

void RTPSender::CountFramesNeverAcknowledged() {
  if (config_.audio || !config_.paced_sender) return;
  for (const RtpPacketHistory::LateFrame& frame : packet_history_.TakeFramesNeverAcknowledged()) {
    config_.paced_sender->CountVideoFrameNotSent(frame.ssrc, frame.capture_time_ms);
  }
}

bool RTPSender::NeedsKeyFrameForNack() {
  return packet_history_.TakeStaleNackFlag() ||
         (Gray().enable_bbr && backlog_rules_ && backlog_rules_->TakePacerDroppedVideo());
}

}  // namespace rtqos
