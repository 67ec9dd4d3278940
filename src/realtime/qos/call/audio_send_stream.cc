/*
 * Passes audio frames to an RTP module and reports the stream's rates, delay and extremes.
 * Construction registers the payload format and starts the RTP stream, so frames can follow at
 * once. Sending a frame updates the lowest level and longest encode time, which GetStats returns
 * along with the packet counts before it optionally begins a new period.
 */
#include "realtime/qos/call/audio_send_stream.h"

#include <algorithm>
#include <utility>

#include "realtime/qos/call/rtp_transport_controller_send.h"
#include "realtime/rtp/audio_uplink_delay_stats.h"

namespace rtqos {
namespace {

constexpr int32_t kAssumedRecordDelayMs = 30;

AudioDynamicControl::CodecConfig CodecConfigOf(const SendStreamConfig& config) {
  const rqse_stream_profile_s& profile = config.profile;
  return {.def_brt = profile.def_bw,
          .smpl_rt = profile.spl_rt,
          .chnl_cnt = profile.chn_cnt,
          .cfg_eng_mode = config.state.engine_mode};
}

}  // namespace

// config_ is declared first, so the other members are built from it and not from the moved-from
// parameter.
AudioSendStream::AudioSendStream(SendStreamConfig config)
    : config_(std::move(config)),
      dynamic_control_(CodecConfigOf(config_), config_.state),
      rtp_(config_, {}) {
  const rqse_stream_profile_s& profile = config_.profile;
  const AudioCodec codec{.payload_type = static_cast<int8_t>(profile.pt),
                         .name = profile.codec,
                         .frequency = static_cast<int32_t>(profile.spl_rt),
                         .channels = profile.chn_cnt};
  // The payload type is registered before Start() below turns sending on.
  rtp_.module().RegisterAudioPayloadRate(codec.payload_type, codec.frequency);
  rtp_.module().RegisterAudioSendPayload(codec);
  config_.transport_controller.congestion_controller().SetEngineMode(
      dynamic_control_.GetEngineMode());
  rtp_.Start();
}

bool AudioSendStream::SendAudioFrame(const rqse_audio_frame_s& frame) {
  rtp_.module().SetAudioLevelParams(frame.audio_level, frame.level_score);
  // A negative minimum means no frame yet, so the first frame sets it. Levels 40, 25 and 30 leave
  // 25.
  if (min_audio_level_ < 0 || frame.audio_level < min_audio_level_) {
    min_audio_level_ = frame.audio_level;
  }
  max_encode_time_us_ = std::max(max_encode_time_us_, frame.encode_duration_us);

  // Recorded first, since the pacer's thread may send the packet before this call returns.
  const int64_t capture_time_ms = frame.capture_time_us / 1000;
  if (!frame.payload.empty()) {
    AudioUplinkDelayStats::Instance().RecordCaptureTime(frame.rtp_timestamp, capture_time_ms);
  }

  const bool sent = rtp_.module().SendOutgoingData(
      FrameType::kAudioSpeech, frame.payload_type, frame.rtp_timestamp, capture_time_ms,
      frame.payload, {}, nullptr, nullptr, frame.capture_ntp_ms);
  // Runs whether or not the module accepted the frame; calls after the first do nothing.
  rtp_.ReportFirstFrame();
  return sent;
}

AudioSendStream::Stats AudioSendStream::GetStats(bool restart) {
  const SendRates rates = rtp_.module().GetSendRates();
  const int32_t record_delay_ms = config_.state.record_delay_ms;
  // The rates are unsigned, so the deduction is capped at the total: 100 total with 120 of NACK
  // and padding gives 0 instead of wrapping. A negative record delay selects the assumed 30 ms, so
  // an average of 10 ms gives 40.
  const Stats stats{
      .total_bps = rates.total_bps,
      .media_bps = rates.total_bps - std::min(rates.total_bps, rates.nack_bps + rates.padding_bps),
      .padding_bps = rates.padding_bps,
      .nack_bps = rates.nack_bps,
      .packets = rtp_.GetPacketCounts(restart),
      .min_audio_level = min_audio_level_,
      .max_encode_time_us = max_encode_time_us_,
      .uplink_delay_ms = (record_delay_ms >= 0 ? record_delay_ms : kAssumedRecordDelayMs) +
                         AudioUplinkDelayStats::Instance().GetStats().avg_delay_ms,
  };
  // The packet counts were already restarted by GetPacketCounts; these two follow once their
  // values are in stats.
  if (restart) {
    min_audio_level_ = -1;
    max_encode_time_us_ = 0;
  }
  return stats;
}

}  // namespace rtqos
