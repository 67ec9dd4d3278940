/*
 * Implements the engine's public face: host calls come in here and are passed to the parts that
 * own the work. Streams, frames and server messages go down to the call, the registry and the
 * reports, while path estimates come up from the call and lead the distributor to share out the
 * bandwidth. The host's thread and the worker queue meet at one engine lock, which is not
 * recursive, so the helpers beneath the public methods expect it to be held already. Construction
 * and destruction follow a strict order, because the parts refer to one another.
 */
#include "realtime/qos/qos_engine.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "os/clock.h"
#include "realtime/common/rqse_log.h"
#include "realtime/qos/call/call.h"
#include "realtime/qos/engine/bandwidth_distributor.h"
#include "realtime/qos/engine/host_adapter.h"
#include "realtime/qos/engine/server_reports.h"
#include "realtime/qos/engine/status_reporter.h"
#include "realtime/qos/engine/stream_registry.h"

namespace rtqos {
namespace {

constexpr int64_t kShortGopDurationMs = 3'000;
constexpr int kShortGopIntervalMs = 1'000;
constexpr uint32_t kStreamingRole = 1;
constexpr int32_t kResendTimeoutMs = 1'500;
constexpr int32_t kWendResendTimeoutMs = 10'000;

// Depends on the role, the profile and a switch, so it is worked out again whenever one of them is
// set, in whichever order they arrive. Role 1 with profile 0 gives no stream mode, whatever the
// switch says.
void DeriveStreamMode(EngineSharedState& state) {
  const bool streaming = state.role == kStreamingRole && state.profile != 0;
  state.stream_mode = streaming && Gray().enable_stream_mode_option;
}

// The switch numbers the two preferences the other way round.
void ApplyQualityPreference(const EngineSharedState& state) {
  // A preference of 1 sets the mode to 2, and 2 sets it to 1. Other values express no preference
  // and leave the switch as configured.
  const uint8_t preference = state.video_quality_first;
  if (preference != 1 && preference != 2) return;
  Gray().video_quality_mode = preference == 1 ? 2 : 1;
  RQSE_LOG(LS_INFO) << "update enable_video_quality_mode:" << Gray().video_quality_mode;
}

void LogRefusal(const char* reason, uint32_t ssrc, const rqse_video_frame_s& frame) {
  RQSE_LOG(LS_ERROR) << reason << "::  ssrc " << ssrc << " pic_id " << frame.picture.picture_id
                     << " temp_idx " << int{frame.picture.temporal_index} << " frame_type "
                     << (frame.is_key_frame ? 1 : 2);
}

}  // namespace

// Owns all the working parts and connects them. The two callbacks given to the call and the host
// adapter use the distributor, which is built after both, so neither may run until construction is
// complete.
struct QosEngine::Parts {
  explicit Parts(QosCallbacks callbacks)
      : call(state, worker, [this](const PathEstimate& estimate) { OnEstimate(estimate); }),
        host(std::move(callbacks), worker, call, [this] { Redistribute(); }) {
    RQSE_LOG(LS_INFO) << "rqse_create begin";
  }

  void OnEstimate(const PathEstimate& estimate) {
    const std::scoped_lock scope(lock);
    distributor.OnNetworkEstimate(estimate);
  }

  // For callers that do not hold the lock. Code that holds it calls the distributor directly,
  // since locking this mutex twice on one thread would hang or worse.
  void Redistribute() {
    const std::scoped_lock scope(lock);
    distributor.Redistribute();
  }

  // One overload for each kind of notification, picked by the visit in OnReceivedNotify, which
  // holds the lock. A new kind needs its own overload here.
  void OnNotify(const UpstreamInfo& info) { reports.OnUpstreamInfoNotify(info); }
  void OnNotify(const DownstreamInfo& info) { reports.ProcessDownstreamInfo(info); }
  void OnNotify(const ModifyCodecRequest& request) { registry.ProcessModifyCodec(request); }
  void OnNotify(const VideoSubscriptions& subscriptions) {
    // A notification that leaves the subscriptions as they were ends here, without a new share-out
    // or padding choice.
    if (!state.subscription_list.OnSubscriptionNotify(subscriptions.msids)) return;
    RQSE_LOG(LS_INFO) << "kNotifyEventVideoSub, sub changed and trigger_bw_and_strategy_update()";
    distributor.Redistribute();
    registry.OnSubscriptionsChanged();
  }

  // The engine's lock, between the host's thread and the worker queue. It comes before every other.
  std::mutex lock;
  // The order of these members matters: each is given references to some declared above it, and
  // destruction runs the other way, so that users go before what they use.
  EngineSharedState state;
  WorkerQueue worker;
  Call call;
  HostAdapter host;
  ServerReports reports{state};
  StreamRegistry registry{state, call, reports, host};
  BandwidthDistributor distributor{state, call, reports, host};
  StatusReporter status{state, call, reports, distributor};
};

QosEngine::QosEngine(QosCallbacks callbacks)
    : parts_(std::make_unique<Parts>(std::move(callbacks))) {
  RQSE_LOG(LS_INFO) << "rqse_create end, new handle=" << this;
  // Started only now that all the parts exist, because the first estimate already reaches the
  // distributor.
  parts_->call.Start();
  // Without the first estimate, a stream added now would be advised to stop.
  parts_->worker.Flush();
}

QosEngine::~QosEngine() {
  // The worker comes first, so that its tasks do not run beside the teardown below, which takes no
  // lock.
  parts_->worker.Stop();
  Call& call = parts_->call;
  call.DestroyAudioSendStream();
  // Starts from the first entry each time, because destroying a stream removes it from the map and
  // would spoil an iterator kept across the call.
  while (!call.video_streams().empty()) {
    call.DestroyVideoSendStream(call.video_streams().begin()->first);
  }
  call.Stop();
  RQSE_LOG(LS_INFO) << "rqse destroy handle=" << this;
}

void QosEngine::UpdateStreams(std::span<const rqse_stream_profile_s> profiles,
                              StreamOperation operation) {
  const std::scoped_lock lock(parts_->lock);
  parts_->registry.Apply(profiles, operation);
  // Under the same lock as the change, so new streams get their share, and the share of deleted
  // ones is released, before anything else sees the engine.
  parts_->distributor.Redistribute();
  RQSE_LOG(LS_INFO) << "rqse_streams END [pub] cnt=" << profiles.size()
                    << " op=" << static_cast<int>(operation);
}

// False for an unknown SSRC, a suspended stream or a frame that the stream itself turns down.
bool QosEngine::AddAudioFrame(uint32_t ssrc, const rqse_audio_frame_s& frame) {
  const std::scoped_lock lock(parts_->lock);
  AudioSendStream* const stream = parts_->call.FindAudioStream(ssrc);
  return stream && !stream->rtp().is_suspended() && stream->SendAudioFrame(frame);
}

// Waits without the engine's lock, so that estimates, which need it, can still be handled
// meanwhile. With nothing queued it returns at once. The limit bounds only the wait for the queue
// to empty: a limit of zero goes straight to finishing the streams, and the wait for that has no
// limit.
void QosEngine::FinishSending(std::span<const uint32_t> ssrcs, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  // A run of the pacer comes every 5 ms.
  constexpr auto kPoll = 1ms;
  PacedSender& pacer = parts_->call.transport_controller().pacer();
  for (const os::TimePoint deadline = os::Now() + limit; pacer.QueuedPacketCount(ssrcs) > 0;) {
    if (os::Now() >= deadline) {
      RQSE_LOG(LS_WARNING) << "streams end with " << pacer.QueuedPacketCount(ssrcs)
                           << " packets in the pacer";
      pacer.FinishStreams(ssrcs);
      // The pacer's next run sends the rest of every frame in flight, whatever its budget. That
      // run is waited for however long it takes, or a slow machine would cut the frame's tail.
      while (pacer.IsFinishing(ssrcs)) os::SleepFor(kPoll);
      return;
    }
    os::SleepFor(kPoll);
  }
}

int64_t QosEngine::VideoFramesThrownOut() const {
  const PacedSender& pacer = parts_->call.transport_controller().pacer();
  return pacer.VideoFramesThrownOut() + pacer.VideoFramesNeedingALostOne();
}

void QosEngine::CountVideoFramesNeverAcknowledged() {
  const std::scoped_lock lock(parts_->lock);
  for (const auto& [ssrc, stream] : parts_->call.video_streams()) {
    stream->rtp().module().CountFramesNeverAcknowledged();
  }
}

// SSRCs without a video stream, audio ones among them, are passed over.
void QosEngine::CountVideoFramesNeverAcknowledged(std::span<const uint32_t> ssrcs) {
  const std::scoped_lock lock(parts_->lock);
  for (const uint32_t ssrc : ssrcs) {
    if (VideoSendStream* const stream = parts_->call.FindVideoStream(ssrc)) {
      stream->rtp().module().CountFramesNeverAcknowledged();
    }
  }
}

// An SSRC without a video stream counts as not waiting, so an empty list gives false. The search
// stops at the first stream that still waits.
bool QosEngine::AwaitsAcknowledgement(std::span<const uint32_t> ssrcs) const {
  const std::scoped_lock lock(parts_->lock);
  return std::ranges::any_of(ssrcs, [&](uint32_t ssrc) {
    VideoSendStream* const stream = parts_->call.FindVideoStream(ssrc);
    return stream && stream->rtp().module().AwaitsAcknowledgement();
  });
}

std::optional<std::chrono::milliseconds> QosEngine::AcknowledgementWait(
    std::chrono::milliseconds limit) const {
  // A receiver sends its transport feedback this often, or more often. The round trip measured
  // from feedback already holds the receiver's wait for its next feedback, on the average.
  constexpr int64_t kFeedbackIntervalMs = 50;
  const std::scoped_lock lock(parts_->lock);
  const int64_t rtt_ms =
      parts_->call.transport_controller().congestion_controller().GetTwccNetInfo().rtt_ms;
  // With a round trip of 120 ms the wait is 170 ms. A limit of 200 ms allows it; a limit of 150 ms
  // gives no value, which tells the caller that waiting within the limit would be too short.
  const std::chrono::milliseconds wait(kFeedbackIntervalMs + rtt_ms);
  if (wait > limit) return std::nullopt;
  return wait;
}

// Holds the lock across both the attempt and the count. Every refusal by TakeVideoFrame is
// counted, including that of an unknown SSRC.
bool QosEngine::AddVideoFrame(uint32_t ssrc, const rqse_video_frame_s& frame) {
  const std::scoped_lock lock(parts_->lock);
  if (TakeVideoFrame(ssrc, frame)) return true;
  // A frame refused here never reaches the receiver: it is counted as one the pacer threw out.
  parts_->call.transport_controller().pacer().CountVideoFrameNotSent(ssrc,
                                                                     frame.capture_time_us / 1000);
  return false;
}

bool QosEngine::TakeVideoFrame(uint32_t ssrc, const rqse_video_frame_s& frame) {
  VideoSendStream* const stream = parts_->call.FindVideoStream(ssrc);
  if (!stream) return false;
  if (stream->rtp().is_suspended()) {
    LogRefusal("stream suspended", ssrc, frame);
    return false;
  }

  VideoDynamicControl& control = stream->dynamic_control();
  // Comes before the check for a stopped stream, so the control goes on learning about the
  // encoder's output while frames are being refused. A suspended stream has returned earlier and
  // tells it nothing. The timestamp is the capture time in ms cut to 32 bits, so it wraps after
  // about 49.7 days.
  control.UpdateVidoDynamicInfo(
      VideoFrameInfo{.width = frame.width,
                     .height = frame.height,
                     .qp = frame.qp,
                     .data_length = static_cast<uint32_t>(frame.payload.size()),
                     .timestamp = static_cast<uint32_t>(frame.capture_time_us / 1000),
                     .encode_cost_ms = frame.encode_duration_ms});
  // With the bypass on, a stream that the control has stopped still sends its frames.
  if (!parts_->state.bypass_bitrate_control && control.IsStopped()) {
    LogRefusal("stream not avaliable", ssrc, frame);
    return false;
  }
  return stream->onEncodedFrame(frame);
}

bool QosEngine::AddRtcp(std::span<const uint8_t> packet, MediaKind kind) {
  return parts_->call.DeliverPacket(kind, packet);
}

void QosEngine::OnReceivedNotify(const notify_event_info& info) {
  const std::scoped_lock lock(parts_->lock);
  std::visit([this](const auto& notification) { parts_->OnNotify(notification); }, info);
}

// Each report starts a new counting period, so two independent callers would split the counts
// between them.
rqse_status_s QosEngine::GetStatus() {
  const std::scoped_lock lock(parts_->lock);
  return parts_->status.Report();
}

void QosEngine::UpdateGrayConfig([[maybe_unused]] uint32_t flags,
                                 const rqse_gray_config_t& config) {
  UpdateGraySwitches(config);
  RQSE_LOG(LS_INFO) << "rqse_update_gray_config: " << PrintGraySwitches();
  DeriveStreamMode(parts_->state);
  RQSE_LOG(LS_INFO) << "update stream_mode:" << int{parts_->state.stream_mode};
  // Comes after the new switches are in place, since the host's preference overrides the
  // configured quality mode.
  ApplyQualityPreference(parts_->state);
}

void QosEngine::SetClientRole(uint32_t profile, uint32_t role) {
  EngineSharedState& state = parts_->state;
  state.profile = profile;
  state.role = role;
  DeriveStreamMode(state);
  RQSE_LOG(LS_INFO) << "set client config: role:" << role << " profile:" << profile
                    << " stream_mode:" << int{state.stream_mode};
}

void QosEngine::SetAudioConfig(const AudioClientConfig& config) {
  EngineSharedState& state = parts_->state;
  state.mode = config.mode;
  state.amd = config.amd;
  state.dtx = config.dtx;
  state.engine_mode = config.engine_mode;
  RQSE_LOG(LS_INFO) << "set audio config: dtx:" << int{config.dtx} << " amd:" << int{config.amd}
                    << " mode:" << int{config.mode} << " engine_mode:" << int{config.engine_mode};
}

// Should come before the streams are added, because a stream's type is derived from these labels
// at its creation. The lock keeps the registry from reading a label while it is replaced.
void QosEngine::SetWendMode(uint32_t wend_mode) {
  RQSE_LOG(LS_INFO) << "set wend_mode :" << wend_mode;
  const std::scoped_lock lock(parts_->lock);
  EngineSharedState& state = parts_->state;
  const bool wend = wend_mode != 0;
  state.wend_mode = wend_mode;
  state.audio_track_label = wend ? "wend audio" : "cygnet_audio";
  state.large_video_track_label = wend ? "wend video" : "cygnet_video_camera_large";
  state.resend_timeout_ms = wend ? kWendResendTimeoutMs : kResendTimeoutMs;
}

void QosEngine::SetH5Compatible(bool compatible) {
  RQSE_LOG(LS_INFO) << "set h5_compatible_flag :" << compatible;
  parts_->state.h5_compatible_flag = compatible;
}

void QosEngine::SetVideoQualityFirst(uint8_t preference) {
  // Kept in the state as well as applied, so that UpdateGrayConfig can apply it again after later
  // changes of the switches.
  parts_->state.video_quality_first = preference;
  RQSE_LOG(LS_INFO) << "perf_cfg video_quality_first : " << int{preference};
  ApplyQualityPreference(parts_->state);
}

void QosEngine::SetBitrateControlBypass(bool bypass, uint8_t fix_audio_red) {
  parts_->state.bypass_bitrate_control = bypass;
  parts_->state.fix_audio_red = fix_audio_red;
  RQSE_LOG(LS_INFO) << "perf_cfg bypass_bitrate_control : " << bypass
                    << ", fix_audio_red:" << int{fix_audio_red};
}

// Reaches the large and super cameras only; small cameras and screens keep their settings.
void QosEngine::RequestShortGop() {
  const std::scoped_lock lock(parts_->lock);
  for (const auto& [ssrc, stream] : parts_->call.video_streams()) {
    const StreamType type = stream->config().type;
    if (type == StreamType::kLarge || type == StreamType::kSuper) {
      stream->dynamic_control().SetGopInfo(kShortGopDurationMs, kShortGopIntervalMs);
    }
  }
}

void QosEngine::SetParticipantNumber(uint16_t participant_number) {
  const std::scoped_lock lock(parts_->lock);
  parts_->distributor.SetParticipantNumber(participant_number);
}

void QosEngine::SetAudioDeviceDelays(int playout_delay_ms, int record_delay_ms) {
  // A negative delay means that it is not given, so one can be set alone: -1 and 40 change only
  // the record delay.
  if (playout_delay_ms >= 0) parts_->state.playout_delay_ms = playout_delay_ms;
  if (record_delay_ms >= 0) parts_->state.record_delay_ms = record_delay_ms;
  RQSE_LOG(LS_INFO) << "kApiEventAudioDeviceInfo: playout_delay=" << playout_delay_ms
                    << ", record_delay=" << record_delay_ms;
}

std::optional<int> QosEngine::GetRecordDelay() const {
  const int delay_ms = parts_->state.record_delay_ms;
  // A negative value stands for a delay that is not known.
  if (delay_ms < 0) return std::nullopt;
  return delay_ms;
}

// An estimate goes from the worker queue to a control's, and comes back as advice.
void QosEngine::Flush() {
  // The first pass hands waiting estimates on to the controls, their own flush works these into
  // advice, and the last pass delivers it. The engine's lock is held only in between: tasks on the
  // worker take it themselves, so waiting for them with the lock held would never end.
  parts_->worker.Flush();
  {
    const std::scoped_lock lock(parts_->lock);
    for (const auto& [ssrc, stream] : parts_->call.video_streams()) {
      stream->dynamic_control().Flush();
    }
  }
  parts_->worker.Flush();
}

}  // namespace rtqos
