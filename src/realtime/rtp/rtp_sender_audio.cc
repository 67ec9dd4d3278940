/*
 * Turns encoded audio frames and queued telephone events into RTP packets for the RTPSender.
 * SendAudio takes each frame: a running event consumes it, so its audio is not sent; otherwise an
 * empty frame may be replaced by repeated silence, and the frame is labelled and passed to Send,
 * which event packets share. The settings and the event queue are guarded by lock_, while the
 * running event, the silence state and the last payload type belong to the thread that delivers
 * frames and have no lock. Events advance only when frames arrive, because frames supply the RTP
 * time.
 */
#include "realtime/rtp/rtp_sender_audio.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/byte_writer.h"
#include "base/trace.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr std::array kComfortNoiseRates = {8000, 16'000, 32'000, 48'000};
constexpr int kSilenceRepeats = 3;
constexpr float kMinRankedScore = 2;
constexpr float kMaxRankedScore = 18;

constexpr size_t kMaxQueuedEvents = 20;
constexpr int64_t kEventGapMs = 50;
constexpr int kEventPacketIntervalMs = 50;
constexpr int kEventEndRepeats = 3;
constexpr uint32_t kMaxSegmentDuration = std::numeric_limits<uint16_t>::max();
constexpr size_t kEventPayloadSize = 4;

}  // namespace

RTPSenderAudio::RTPSenderAudio(const rtmedia::Clock* clock, RTPSender& rtp_sender,
                               const EngineSharedState& engine_state)
    : clock_(clock), rtp_sender_(rtp_sender), engine_state_(engine_state) {}

RTPSenderAudio::Registration RTPSenderAudio::RegisterAudioPayload(std::string_view name,
                                                                  int8_t payload_type,
                                                                  int32_t frequency) {
  const std::lock_guard lock(lock_);
  if (name.starts_with("telephone-event")) {
    dtmf_payload_type_ = payload_type;
    dtmf_payload_freq_ = frequency;
    return Registration::kTelephoneEvent;
  }
  if (name.starts_with("cn")) {
    if (std::ranges::count(kComfortNoiseRates, frequency) == 0) return Registration::kRefused;
    cng_payload_types_[frequency] = payload_type;
  }
  return Registration::kMedia;
}

int RTPSenderAudio::SetAudioLevel(uint8_t level_dbov) {
  if (level_dbov > kMaxAudioLevel) return -1;
  const std::lock_guard lock(lock_);
  audio_level_dbov_ = level_dbov;
  return 0;
}

int RTPSenderAudio::SetAudioRankingLevel(uint8_t level, float score) {
  if (level > kMaxAudioLevel) return -1;
  const std::lock_guard lock(lock_);
  ranking_level_ = level;
  ranking_score_ = score;
  return 0;
}

int RTPSenderAudio::SendTelephoneEvent(uint8_t key, uint16_t duration_ms, uint8_t level) {
  const std::lock_guard lock(lock_);
  // The -1 that means "not registered" has to be caught before the cast below. The type is copied
  // into the entry, so a later registration does not change events already queued.
  if (dtmf_payload_type_ < 0 || dtmf_queue_.size() == kMaxQueuedEvents) return -1;
  dtmf_queue_.push_back({duration_ms, static_cast<uint8_t>(dtmf_payload_type_), key, level});
  return 0;
}

bool RTPSenderAudio::SendAudio(OutgoingFrame frame) {
  if (!running_event_) StartNextEvent(frame.rtp_timestamp);
  if (running_event_) return ContinueEvent(frame);

  // Comes after the event check, so frames consumed by an event leave the silence state alone.
  if (engine_state_.dtx && Gray().enable_dtx_and_vad) RepeatSilence(frame);
  if (frame.payload.empty()) return frame.type == FrameType::kEmpty;

  RtpPacketToSend packet = rtp_sender_.AllocatePacket();
  Label(frame, packet);
  // Label has to run before this exchange, because MarkerBit compares the frame's type with the
  // previous one.
  const bool is_first = !std::exchange(last_payload_type_, frame.payload_type);
  const bool sent = Send(std::move(packet), frame.payload);
  if (is_first) RQSE_LOG(LS_INFO) << "First audio RTP packet sent to pacer";
  return sent;
}

// In DTX an encoder announces silence with one frame of a single byte, and then falls quiet. That
// frame is repeated in place of the first empty ones, in case it was lost.
void RTPSenderAudio::RepeatSilence(OutgoingFrame& frame) {
  if (!frame.payload.empty()) {
    // After a one-byte frame and five empty ones, the first three empty frames carry the byte
    // again and the last two stay empty. A longer payload clears the byte, so silence within
    // speech is not filled.
    silence_byte_ = frame.payload.size() == 1 ? std::optional(frame.payload[0]) : std::nullopt;
    silence_repeat_count_ = 0;
  } else if (silence_byte_ && silence_repeat_count_ < kSilenceRepeats) {
    ++silence_repeat_count_;
    // The span now points at the member, which stays in place until Send has copied it.
    frame.payload = {&*silence_byte_, 1};
    frame.type = FrameType::kAudioComfortNoise;
  }
}

void RTPSenderAudio::Label(const OutgoingFrame& frame, RtpPacketToSend& packet) {
  // MarkerBit reads cng_payload_types_ under this lock and must not take it again, as the mutex is
  // not recursive.
  const std::lock_guard lock(lock_);
  packet.frame_type = frame.type;
  packet.SetMarker(MarkerBit(frame.type, frame.payload_type));
  packet.SetPayloadType(frame.payload_type);
  packet.SetTimestamp(frame.rtp_timestamp);
  packet.SetExtension(RtpExtensionType::kAudioLevel,
                      EncodeFlagAndLevel(frame.type == FrameType::kAudioSpeech, audio_level_dbov_));
  const bool is_ranked = ranking_score_ >= kMinRankedScore && ranking_score_ <= kMaxRankedScore;
  packet.SetExtension(RtpExtensionType::kAudioRankingLevel,
                      EncodeFlagAndLevel(is_ranked, ranking_level_));
}

// Marks the start of a talk spurt.
bool RTPSenderAudio::MarkerBit(FrameType frame_type, int8_t payload_type) {
  // Before the first frame there is no last type, so that frame counts as a change.
  const bool type_changed = last_payload_type_ != payload_type;
  if (type_changed && std::ranges::any_of(cng_payload_types_, [&](const auto& entry) {
        return entry.second == payload_type;
      })) {
    return false;
  }
  const bool is_noise = frame_type == FrameType::kAudioComfortNoise;
  const bool was_noise = std::exchange(inband_vad_active_, is_noise);
  // Speech is marked when it is first, follows a type change or follows noise. Noise is marked
  // only on a change from an earlier type, so a stream that opens with noise starts unmarked.
  return is_noise ? type_changed && last_payload_type_ : type_changed || was_noise;
}

bool RTPSenderAudio::Send(RtpPacketToSend packet, std::span<const uint8_t> payload) {
  uint8_t* room = packet.AllocatePayload(payload.size());
  if (room == nullptr) return false;
  std::ranges::copy(payload, room);
  packet.capture_time_ms = clock_->NowMs();
  // The sequence number is taken only once the payload is in place, so a failed allocation leaves
  // no gap.
  return rtp_sender_.AssignSequenceNumber(packet) &&
         rtp_sender_.SendToNetwork(std::move(packet), Storage::kAllowRetransmission,
                                   PacketPriority::kAudio, /*is_screen=*/false);
}

void RTPSenderAudio::StartNextEvent(uint32_t rtp_timestamp) {
  const std::lock_guard lock(lock_);
  if (dtmf_queue_.empty() || clock_->NowMs() - dtmf_time_last_sent_ms_ <= kEventGapMs) return;
  const uint32_t frequency = dtmf_payload_freq_;
  // At 8000 Hz, an event of 160 ms lasts 8 * 160 = 1280 ticks, and empty frames yield a packet at
  // most every 400 ticks.
  running_event_ = {.event = dtmf_queue_.front(),
                    .segment_start = rtp_timestamp,
                    .length_from_segment_start = frequency / 1000 * dtmf_queue_.front().duration_ms,
                    .idle_packet_interval = frequency * kEventPacketIntervalMs / 1000};
  dtmf_queue_.pop_front();
}

bool RTPSenderAudio::ContinueEvent(const OutgoingFrame& frame) {
  RunningEvent& running = *running_event_;
  const uint32_t now = frame.rtp_timestamp;
  // Unsigned subtraction keeps the interval right when the RTP timestamp wraps.
  if (frame.type == FrameType::kEmpty &&
      now - dtmf_timestamp_last_sent_ < running.idle_packet_interval) {
    return true;
  }
  dtmf_timestamp_last_sent_ = now;
  const uint32_t duration = now - running.segment_start;
  const bool ended = duration >= running.length_from_segment_start;

  bool sent = true;
  // The duration field has 16 bits. An 80000-tick event fed 160 ticks at a time first passes the
  // limit at 65600: the old segment closes at 65535, and 14465 ticks remain. The subtraction
  // cannot wrap while the event goes on, since its length then exceeds the duration.
  if (duration > kMaxSegmentDuration) {
    SendTelephoneEventPacket(running.event, ended, running.segment_start, kMaxSegmentDuration,
                             false);
    running.segment_start = now;
    running.length_from_segment_start -= kMaxSegmentDuration;
    sent =
        SendTelephoneEventPacket(running.event, ended, now, duration - kMaxSegmentDuration, false);
  } else if (duration > 0 || ended) {
    sent = SendTelephoneEventPacket(running.event, ended, running.segment_start, duration,
                                    !running.first_packet_sent);
    // The marker stays due until a packet has really gone out.
    running.first_packet_sent |= sent;
  }
  if (ended) {
    running_event_.reset();
    dtmf_time_last_sent_ms_ = clock_->NowMs();
  }
  return sent;
}

bool RTPSenderAudio::SendTelephoneEventPacket(const DtmfEvent& event, bool ended,
                                              uint32_t timestamp, uint16_t duration, bool marker) {
  std::array<uint8_t, kEventPayloadSize> payload;
  rtc::FixedByteWriter out(payload);
  out.WriteU8(event.key);
  // The end flag is the top bit: level 10 is written as 10, or as 138 in an ending packet.
  out.WriteU8(ended << 7 | event.level);
  out.WriteU16(duration);

  RtpPacketToSend packet(nullptr, rtp::Packet::kFixedHeaderSize + kEventPayloadSize,
                         engine_state_.protocol_mode);
  packet.frame_type = FrameType::kAudioSpeech;
  packet.SetPayloadType(event.payload_type);
  packet.SetMarker(marker);
  packet.SetSsrc(rtp_sender_.Ssrc());
  packet.SetTimestamp(timestamp);
  // The end is sent three times so that one loss does not hide it. Send gets a copy each time, so
  // the repeats share a timestamp but have their own sequence numbers.
  for (int i = 0; i < (ended ? kEventEndRepeats : 1); ++i) {
    rtc::TraceAddEvent(rtc::TracePhase::kInstant, kRtpTraceCategory, "Audio::SendTelephoneEvent",
                       {{"timestamp", timestamp}});
    if (!Send(packet, payload)) return false;
  }
  return true;
}

}  // namespace rtqos
