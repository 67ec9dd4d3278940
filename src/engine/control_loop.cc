// NativeLivePusher: what it does once a second. The decisions are those of `FrameRateGovernor` and
// `BitrateMonitor`; this file feeds them and carries them out.

#include "core/event_codes.h"
#include "core/quality_presets.h"
#include "engine/native_live_pusher.h"
#include "os/clock.h"

namespace engine {
namespace {

using enum PluginStatistics::Figure;

constexpr int kTicksPerMediaInfo = 2;
// Retarget gives the encoder this multiple of the target as its second figure: 1000 kbps goes with
// 1100.
constexpr double kMaxOverTarget = 1.1;

void LogStatistics(const PluginStatistics& statistics, const PluginSlots& slots) {
  // Without a pusher the RTMP id stands in, so the log line keeps its shape before a push as well.
  const int pusher_id = slots.pusher ? slots.pusher->plugin()->id() : avcore::kRtmpPusherPluginId;
  NEXO_LOGF(LS_DEBUG, "LivePush",
            "Video Remain:R[%d]E[%d]R[%d] Audio Remain:E[%d]R[%d] Video "
            "FPS:CP[%d]RC[%d]EP[%d]RC[%d] renderConsumingPerFrame[%d]",
            statistics.Get(avcore::kVideoRenderPluginId, kVideoWaiting),
            statistics.Get(avcore::kVideoEncoderPluginId, kVideoWaiting),
            statistics.Get(pusher_id, kVideoWaiting),
            statistics.Get(avcore::kAudioEncoderPluginId, kAudioWaiting),
            statistics.Get(pusher_id, kAudioWaiting),
            statistics.Get(avcore::kCaptureVideoPluginId, kVideoOutput),
            statistics.Get(avcore::kVideoRenderPluginId, kVideoConsumed),
            statistics.Get(avcore::kVideoEncoderPluginId, kVideoOutput),
            statistics.Get(pusher_id, kVideoConsumed),
            slots.render ? static_cast<int>(slots.render->GetRenderCostPerFrame()) : 0);
}

}  // namespace

// The figures are collected once, so the frame rate decision and the log line speak of the same
// moment. Bitrate control comes last and reads the encoder and the link for itself.
void NativeLivePusher::OnLooperTick() {
  if (!IsInitialized()) return;
  ReportMediaInfoTick();
  const PluginStatistics statistics = CollectPluginStats();
  AdaptFrameRate(statistics);
  LogStatistics(statistics, plugins());
  bitrate_control();
}

void NativeLivePusher::ReportMediaInfoTick() {
  // The count advances only during a push, as the first condition cuts the second short. Two
  // pushing ticks make one event.
  if (!pushing_ || ++media_info_ticks_ < kTicksPerMediaInfo) return;
  media_info_ticks_ = 0;
  PostEvent(avcore::kEventMediaInfoDue);
}

PluginStatistics NativeLivePusher::CollectPluginStats() {
  PluginStatistics statistics;
  for (const Plugin& plugin : plugins().All()) statistics.Collect(*plugin);
  // Each tick starts from an empty set, so a plugin that has gone leaves no old figure behind. The
  // copy in the shared state serves readers outside this tick.
  return Update([&](Shared& shared) { return shared.statistics = statistics; });
}

void NativeLivePusher::AdaptFrameRate(const PluginStatistics& statistics) {
  const PluginSlots slots = plugins();
  if (!slots.render) return;
  const avcore::LivePusherConfig config = this->config();
  // Read after the backlog: a picture that the renderer takes meanwhile leaves the queue, so it is
  // not taken for one that waits; one that comes meanwhile only makes the tick less calm.
  const int render_backlog = statistics.Get(avcore::kVideoRenderPluginId, kVideoWaiting);
  const int render_queued = slots.render->GetTaskQueue()->DataTaskCount();
  const FrameRateGovernor::Load load = {
      .configured_fps = config.fps,
      .min_fps = config.minFps,
      .capture_fps = slots.capture ? std::optional(slots.capture->GetFrameRate()) : std::nullopt,
      .render_backlog = render_backlog,
      .render_in_hand = FrameRateGovernor::InHand(render_backlog, render_queued),
      .render_fps = statistics.Get(avcore::kVideoRenderPluginId, kVideoConsumed),
      .render_cost_ms = static_cast<int>(slots.render->GetRenderCostPerFrame()),
      .paused = paused_};
  const FrameRateGovernor::Decision decision =
      frame_rate_governor_.OnTick(load, os::MonotonicMillis());

  // A new camera rate is applied even when no backlog is dropped, but then without an event:
  // everything after the next line belongs to a dropped backlog.
  if (decision.capture_fps) SetCaptureFrameRate(*decision.capture_fps);
  if (!decision.drop_backlog) return;
  ClearAndReset(*slots.render);
  // The old rate is read from `load.capture_fps` without a check, so the governor must propose a
  // rate only when it was given one.
  if (decision.capture_fps) {
    PostEvent(avcore::kEventFrameRateChanged,
              {.param1 = *load.capture_fps, .param2 = *decision.capture_fps});
  }
  if (decision.low_performance) PostEvent(avcore::kErrLowPerformance);
  NEXO_LOG(LS_INFO) << "video render remain count[" << load.render_backlog << "] over "
                    << FrameRateGovernor::BacklogLimit(config.fps) << ", capture produce fps["
                    << statistics.Get(avcore::kCaptureVideoPluginId, kVideoOutput)
                    << "] render consume fps[" << load.render_fps << "] config.minFps["
                    << config.minFps << "].";
}

// Any thread.
avcore::EncoderRealtimeInfo NativeLivePusher::EncoderStatistics() const {
  // An external encoder's figures take precedence over the built-in plugin's. With neither, the
  // caller gets a default-constructed value.
  if (const auto external = Read(&Shared::extern_video_info)) return external->GetRealtimeInfo();
  const auto encoder = plugins().video_encoder;
  return encoder ? encoder->GetEncoderRealtimeInfo() : avcore::EncoderRealtimeInfo{};
}

void NativeLivePusher::bitrate_control() {
  // `pushing_` must imply a filled pusher slot, since the pointer is used without a check here and
  // in the methods called below.
  if (!pushing_ || !plugins().pusher->IsConnected()) return;
  const avcore::EncoderRealtimeInfo encoder = EncoderStatistics();
  // 0 until the encoder has closed its first one-second window: a real-time push retargets to the
  // first estimate on the tick right after the start, before that window ends.
  const int measured_bps = static_cast<int>(encoder.measured_bitrate_bps);
  // Asked even when bitrate control is off: the monitor's counts go on, and the application still
  // hears of a poor network and its recovery.
  const Adjustment adjustment = bitrate_monitor_.GetAdjustment(encoder);
  const bool enabled = config().enableBitrateControl;

  using enum Adjustment::Kind;
  switch (adjustment.kind) {
    case kNone:
      break;
    case kBitrate:
      // An estimate under 1000 bps divides down to 0 kbps, which is no usable target.
      if (!enabled || adjustment.kbps <= 0) break;
      // The event gives both figures in bits per second: a new target of 800 kbps is sent as
      // 800000, beside the bitrate measured before the change.
      PostEvent(avcore::kEventBitrateAdjusted,
                {.param1 = measured_bps, .param2 = adjustment.kbps * 1000});
      NEXO_LOG(LS_INFO) << "bitrate_control: update bitrate to " << adjustment.kbps;
      Retarget(adjustment.kbps);
      break;
    case kStepDown:
    case kStepUp:
      if (!enabled) break;
      ChangeResolutionLevel(adjustment.kind);
      // Does nothing over RTMP. On a real-time link the step took the place of this tick's
      // bitrate, so the estimate is applied here, after the new size.
      FollowRealtimeEstimate("change video resolution");
      break;
    case kNetworkReset:
    case kStillPoor:
      // Both kinds come only from the real-time rule. With control on, the estimate is followed
      // and the application gets no verdict; with control off, it is told instead.
      enabled ? FollowRealtimeEstimate("network reset or still poor")
              : ReportVerdict(adjustment, measured_bps);
      break;
    case kNetworkPoor:
    case kControlFailed:
      ReportVerdict(adjustment, measured_bps);
      break;
    case kRecovered:
      ReportVerdict(adjustment, measured_bps);
      // The recovery replaced the bitrate that the estimate called for, so that is made up for
      // here. Over RTMP, raising is left to later calm ticks.
      if (enabled) FollowRealtimeEstimate("network recovery");
      break;
  }
}

// Tells the application, and shows or hides the picture for a poor network.
void NativeLivePusher::ReportVerdict(const Adjustment& verdict, int measured_bps) {
  const PluginSlots slots = plugins();
  const LinkState link = slots.pusher->GetLinkState(config().latestBitrateWindow);
  PostEvent(verdict.code(), {.param1 = measured_bps, .param2 = link.bandwidth_bps});
  // The same flag decides between showing and hiding: a poor network puts the picture up, a
  // recovery takes it down. The other verdicts leave it as it is.
  const bool poor = verdict.kind == Adjustment::Kind::kNetworkPoor;
  if (slots.render && (poor || verdict.kind == Adjustment::Kind::kRecovered)) {
    slots.render->DisplayPushImage(/*pause=*/false, poor);
  }
}

void NativeLivePusher::FollowRealtimeEstimate(std::string_view reason) {
  const auto pusher = plugins().pusher;
  if (pusher->transport() != Transport::kRealtime) return;
  // The link is read afresh, so this value can differ slightly from the one the decision was based
  // on.
  const int kbps = pusher->GetLinkState(config().latestBitrateWindow).bandwidth_bps / 1000;
  NEXO_LOG(LS_INFO) << reason << ", update bitrate to " << kbps;
  Retarget(kbps);
}

void NativeLivePusher::Retarget(int kbps) {
  // The encoder slot must be filled, even when an external encoder is in use as well; that one is
  // given the same target below.
  plugins().video_encoder->UpdateConfigReq(kbps, static_cast<int>(kbps * kMaxOverTarget));
  if (const auto external = Read(&Shared::extern_video_info)) {
    PostEvent(avcore::kEventRealtimeTargetChanged, {.param1 = kbps});
    external->SetTargetBitrate(kbps);
  }
}

void NativeLivePusher::ChangeResolutionLevel(Adjustment::Kind step) {
  const auto render = plugins().render;
  if (!render) return;
  // A copy taken before the new size is stored. The event at the end needs the old size from it.
  const avcore::LivePusherConfig before = config();
  auto [width, height] = avcore::kResolutionLevels[bitrate_monitor_.LevelAfter(step)];
  // The table's pair is used as it is for upright video and turned for wide video: 360x640 becomes
  // 640x360 when the current width exceeds the height.
  if (before.videoEncodingWidht > before.videoEncodingHeight) std::swap(width, height);
  NEXO_LOG(LS_VERBOSE) << "CCG: change resolution to " << width << "x" << height;

  StoreOutputSize(width, height);
  render->SetOutputResolution(width, height);
  // The mode itself is unchanged, but a quality preset depends on the size too, so the mode is
  // applied again once the new size is stored.
  SetQualityMode(before.qualityMode);
  PostEvent(avcore::kEventResolutionChanged, {.param1 = before.videoEncodingWidht,
                                              .param2 = before.videoEncodingHeight,
                                              .param3 = width,
                                              .param4 = height});
}

// The monitor forgets that it has reported a poor network, so no recovery would take the picture
// for it away.
void NativeLivePusher::RefreshBitrateMonitor() {
  const auto render = plugins().render;
  // This must come before SetConfig, which clears the flag that is asked for here.
  if (bitrate_monitor_.poor_reported() && render) render->DisplayPushImage(false, false);
  bitrate_monitor_.SetConfig(config());
}

}  // namespace engine
