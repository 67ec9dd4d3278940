// What the QoS engine tells its adapter, on the engine's threads.

#include <functional>
#include <optional>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/qos/qos_translation.h"
#include "realtime/net/qos/zorvrtc_qos.h"

namespace zorvnet {
namespace {

constexpr uint32_t kLastNetChangeMode = 4;

struct FirstEventKind {
  NetEvent code;
  const char* what;
};

// Of the sending engine's milestones and the receive side's alike.
std::optional<FirstEventKind> EventOf(rtqos::network_event_t::Type type) {
  using enum rtqos::network_event_t::Type;
  switch (type) {
    case kFirstFramePubVideo:
      return FirstEventKind{NetEvent::kFirstVideoFramePub, "pub video frame"};
    case kFirstPacketPubVideo:
      return FirstEventKind{NetEvent::kFirstVideoRtpPub, "pub video packet"};
    case kFirstPacketSubVideo:
      return FirstEventKind{NetEvent::kFirstVideoRtpSub, "sub video packet"};
    case kFirstPacketSubVideoKey:
      return FirstEventKind{NetEvent::kFirstVideoKeyRtpSub, "sub video key packet"};
    case kFirstFrameSubVideo:
      return FirstEventKind{NetEvent::kFirstVideoFrameSub, "sub video frame"};
    case kFirstPacketPubAudio:
      return FirstEventKind{NetEvent::kFirstAudioRtpPub, "pub audio packet"};
    case kFirstFramePubAudio:
      return FirstEventKind{NetEvent::kFirstAudioFramePub, "pub audio frame"};
    case kFirstPacketSubAudio:
      return FirstEventKind{NetEvent::kFirstAudioRtpSub, "sub audio packet"};
    case kFirstFrameSubAudio:
      return FirstEventKind{NetEvent::kFirstAudioFrameSub, "sub audio frame"};
  }
  return std::nullopt;
}

}  // namespace

rtqos::QosCallbacks ZorvrtcQos::EngineCallbacks() {
  return {
      .send_rtp = std::bind_front(&ZorvrtcQos::SendRtpCallback, this),
      .send_rtcp = [this](auto packet) { callback_.OnSendRtcp(avbase::Buffer::Copy(packet)); },
      .audio_strategy = std::bind_front(&ZorvrtcQos::AudioStrategyCallback, this),
      .video_status_strategy = std::bind_front(&ZorvrtcQos::VideoStatusStrategyCallback, this),
      .video_event_strategy = std::bind_front(&ZorvrtcQos::VideoEventStrategyCallback, this),
      .qos_event = std::bind_front(&ZorvrtcQos::QosEventCallback, this),
      .notify = std::bind_front(&ZorvrtcQos::NotifyCallback, this),
      .net_change = std::bind_front(&ZorvrtcQos::NetChangeCallback, this),
  };
}

bool ZorvrtcQos::Describe(uint32_t ssrc, NetEventBase& event) {
  const std::lock_guard lock(mutex_);
  const auto found = tracks_.find(ssrc);
  if (found == tracks_.end()) return false;
  const QosTrack& track = found->second;
  event.stream_id = track.stream_id;
  event.ssrc = ssrc;
  event.track = track.profile.msid;
  event.url = track.url;
  if (auto* const first = dynamic_cast<AVFirstEvent*>(&event)) {
    first->codec = track.codec;
    first->vw = track.profile.width;
    first->vh = track.profile.height;
  }
  return true;
}

void ZorvrtcQos::SendRtpCallback(std::span<const uint8_t> packet,
                                 const rtqos::RtpSendOptions& header) {
  callback_.OnSendRtp(avbase::Buffer::Copy(packet));

  const std::lock_guard lock(mutex_);
  const auto found = tracks_.find(header.ssrc);
  if (found == tracks_.end()) return;
  QosTrack& track = found->second;
  const char* const label = track.profile.msid.c_str();
  if (!std::exchange(track.had_sent_packet, true)) {
    NETSDK_LOG(kInfo, "[first_frame] first pub %s packet, ssrc=%u track=%s seq=%d pt=%d",
               track.profile.is_audio ? "audio" : "video", header.ssrc, label,
               header.sequence_number, header.payload_type);
  }
  ++track.counters.sent_packets;
  track.counters.sent_bytes += packet.size();
  if (header.sequence_number < track.last_sequence_number) {
    NETSDK_LOG(kDebug, "revert on rtp sn, ssrc=%u, track=%s, last_sn_=%d, now_sn=%d", header.ssrc,
               label, track.last_sequence_number, header.sequence_number);
  }
  if (header.timestamp < track.last_rtp_timestamp) {
    NETSDK_LOG(kDebug, "revert on rtp timestamp, ssrc=%u, track=%s, last_time=%u, now_time=%u",
               header.ssrc, label, track.last_rtp_timestamp, header.timestamp);
  }
  track.last_sequence_number = header.sequence_number;
  track.last_rtp_timestamp = header.timestamp;
}

void ZorvrtcQos::AudioStrategyCallback(const rtqos::rqse_audio_strategy_s& strategy) {
  NETSDK_LOG(kInfo, "rqse codec Audio return ssrc %u bitrate %u red_count %d", strategy.ssrc,
             strategy.bitrate_bps, strategy.red_count);
  auto event = std::make_unique<AudioEncodingStrategy>();
  event->bitrate = strategy.bitrate_bps;
  event->red_count = strategy.red_count;
  if (Describe(strategy.ssrc, *event)) callback_.OnEncodingStrategy(std::move(event));
}

void ZorvrtcQos::VideoStatusStrategyCallback(const rtqos::UpdateStatusResult& status) {
  auto event = std::make_unique<VideoEncodingStatusStrategy>();
  event->bitrate = static_cast<uint32_t>(status.br);
  event->fps = status.fps;
  event->vw = status.w;
  event->vh = status.h;
  event->max_qp = status.max_qp;
  event->min_qp = status.min_qp;
  event->same_min_max_qp_svc = status.same_min_max_qp_svc;
  event->svc_layers = status.svc_layers;
  event->remove_ns = status.remove_ns;
  event->fast_qp = status.fast_qp;
  if (Describe(status.ssrc, *event)) callback_.OnEncodingStrategy(std::move(event));
}

void ZorvrtcQos::VideoEventStrategyCallback(const rtqos::UpdateEventResult& request) {
  auto event = std::make_unique<VideoEncodingEventStrategy>();
  event->drop_frame = request.drop;
  event->key_frame = request.key;
  event->ltr = request.ltr;
  if (Describe(request.ssrc, *event)) callback_.OnEncodingStrategy(std::move(event));
}

void ZorvrtcQos::QosEventCallback(const rtqos::network_event_t& milestone) {
  const std::optional<FirstEventKind> kind = EventOf(milestone.type);
  if (!kind) return;
  auto event = std::make_unique<AVFirstEvent>(kind->code);
  event->pt = milestone.time_ms;
  event->ct = milestone.time_cost_ms;
  event->kpt = milestone.key_time_ms;
  if (!Describe(milestone.ssrc, *event)) return;
  NETSDK_LOG(kInfo, "[first_frame] qos event:first %s ssrc %u", kind->what, milestone.ssrc);
  callback_.OnFirstEvent(std::move(event));
}

void ZorvrtcQos::NotifyCallback(uint32_t ssrc, bool need_ack,
                                const rtqos::notify_event_info& info) {
  QosMsgParamRef param = ToServerNotification(info);
  if (!param) return;
  param->ssrc = ssrc;
  param->notify_need_ack = need_ack;
  callback_.OnNotifySend(std::move(param));
}

void ZorvrtcQos::NetChangeCallback(uint32_t mode) {
  NETSDK_LOG(kInfo, "net change cb, mode=%u", mode);
  if (const std::lock_guard lock(mutex_); qos_config_.qos_enable_netchange != 1) {
    NETSDK_LOG(kError, "config no net change");
    return;
  }
  if (mode <= kLastNetChangeMode) callback_.OnNetChange(static_cast<int>(mode));
}

}  // namespace zorvnet
