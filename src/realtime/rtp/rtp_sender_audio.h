#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "realtime/rtp/rtp_sender.h"

namespace rtqos {

// Turns each encoded audio frame into one packet for its RTP sender, or, while a telephone event
// lasts, into that event's packets (RFC 4733). Frames come from one thread at a time; everything
// else may come from any. An int result is 0 or, on failure, -1.
class RTPSenderAudio {
 public:
  enum class Registration { kRefused, kTelephoneEvent, kMedia };

  RTPSenderAudio(const rtmedia::Clock* clock, RTPSender& rtp_sender,
                 const EngineSharedState& engine_state);

  // `name` is in lower case.
  Registration RegisterAudioPayload(std::string_view name, int8_t payload_type, int32_t frequency);
  // Levels have 7 bits.
  int SetAudioLevel(uint8_t level_dbov);
  int SetAudioRankingLevel(uint8_t level, float score);
  // Queues the event. It needs a "telephone-event" payload type.
  int SendTelephoneEvent(uint8_t key, uint16_t duration_ms, uint8_t level);

  bool SendAudio(OutgoingFrame frame);

 private:
  struct DtmfEvent {
    uint16_t duration_ms;
    uint8_t payload_type;
    uint8_t key;
    uint8_t level;
  };

  // In RTP time. A long event goes out in segments.
  struct RunningEvent {
    DtmfEvent event;
    uint32_t segment_start;
    uint32_t length_from_segment_start;
    uint32_t idle_packet_interval;
    bool first_packet_sent = false;
  };

  void StartNextEvent(uint32_t rtp_timestamp);
  bool ContinueEvent(const OutgoingFrame& frame);
  bool SendTelephoneEventPacket(const DtmfEvent& event, bool ended, uint32_t timestamp,
                                uint16_t duration, bool marker);
  void RepeatSilence(OutgoingFrame& frame);
  void Label(const OutgoingFrame& frame, RtpPacketToSend& packet);
  bool MarkerBit(FrameType frame_type, int8_t payload_type);
  bool Send(RtpPacketToSend packet, std::span<const uint8_t> payload);

  const rtmedia::Clock* const clock_;
  RTPSender& rtp_sender_;
  const EngineSharedState& engine_state_;

  std::mutex lock_;
  int8_t dtmf_payload_type_ = -1;
  int32_t dtmf_payload_freq_ = 8000;
  std::deque<DtmfEvent> dtmf_queue_;
  std::map<int32_t, int8_t> cng_payload_types_;  // By sample rate.
  uint8_t audio_level_dbov_ = 0;
  uint8_t ranking_level_ = 0;
  float ranking_score_ = 0;

  // For the thread that delivers frames.
  std::optional<RunningEvent> running_event_;
  int64_t dtmf_time_last_sent_ms_ = 0;
  uint32_t dtmf_timestamp_last_sent_ = 0;
  bool inband_vad_active_ = false;
  std::optional<int8_t> last_payload_type_;
  std::optional<uint8_t> silence_byte_;
  int silence_repeat_count_ = 0;
};

}  // namespace rtqos
