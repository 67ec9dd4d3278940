/*
 * Drives the real-time pusher plugin through the Pusher interface. The calls are handed to the one
 * plugin made in the constructor, with lifecycle results logged on the way. The status is built
 * from a snapshot of the plugin's counters, converted to the units of the application's record:
 * audio and video each fill their own fields, then FillStatus adds the figures of the connection
 * as a whole.
 */
#include "engine/realtime_transport.h"

#include <utility>

#include "engine/results.h"
#include "realtime/plugin/vrtc_pusher_plugin.h"

namespace engine {
namespace {

// Times in microseconds become milliseconds and bits per second become kilobits, rounded towards
// zero: 64900 bps is reported as 64. `last_sent_ms` is in milliseconds already and is copied as it
// is.
void FillFromAudio(const avcore::VrtcTrackCounters& audio, avcore::LivePushStatusInfo& info) {
  info.beforeAdjustAudioPts = audio.last_input_us / 1000;
  info.audioDurationFromCaptureToUpload = audio.capture_to_send_us / 1000;
  info.currentlyUploadedAudioFramePts = audio.last_sent_ms;
  info.totalFramesOfUploadedAudio = audio.sent;
  info.totalDurationOfDropingAudioFrames = audio.dropped;
  info.audioSendFailures = audio.send_failures;
  info.audioLostRate = audio.loss_percent;
  // One figure serves both fields. For video, FillStatus takes the latest bitrate from the
  // connection's sending bitrate instead.
  info.audioUploadBitrate = info.latestUploadedAudioBitrate = audio.bitrate_bps / 1000;
  info.audioReSendBitRate = audio.resend_bitrate_bps / 1000;
}

void FillFromVideo(const avcore::VrtcTrackCounters& video, avcore::LivePushStatusInfo& info) {
  info.beforeAdjustVideoPts = video.last_input_us / 1000;
  info.videoDurationFromCaptureToUpload = video.capture_to_send_us / 1000;
  info.currentlyUploadedVideoFramePts = video.last_sent_ms;
  info.totalFramesOfUploadedVideo = video.sent;
  info.totalDurationOfDropingVideoFrames = video.dropped;
  info.videoSendFailures = video.send_failures;
  info.videoLostRate = video.loss_percent;
  info.videoUploadBitrate = video.bitrate_bps / 1000;
  info.videoReSendBitRate = video.resend_bitrate_bps / 1000;
}

}  // namespace

RealtimeTransport::RealtimeTransport(avcore::MicroCoreHandler& core, std::string agent_name)
    : plugin_(std::make_shared<avcore::VrtcPusherPlugin>(&core, avcore::kVrtcPusherPluginId,
                                                         std::move(agent_name))) {}

int RealtimeTransport::Init(const avcore::PusherInitReq& request, int video_encoder_id) {
  // The plugin learns whom to ask for key frames before Init, so the encoder is known once the
  // transport is set up.
  plugin_->SetVideoEncoderPluginId(video_encoder_id);
  return Logged(LS_INFO, "InitVrtc result", plugin_->Init(request));
}

int RealtimeTransport::Start() { return Logged(LS_INFO, "StartVrtc, result=", plugin_->Start("")); }

int RealtimeTransport::Reconnect(const std::string& url) { return plugin_->Reconnect(url); }

int RealtimeTransport::Stop() {
  plugin_->ClearFlag();
  return Logged(LS_INFO, "StopVrtc, result=", plugin_->Stop());
}

int RealtimeTransport::Uninit() {
  return Logged(LS_INFO, "unInitVrtc, result=", plugin_->Uninit());
}

std::shared_ptr<avcore::PluginInterface> RealtimeTransport::plugin() const { return plugin_; }

bool RealtimeTransport::IsConnected() const { return plugin_->IsConnected(); }

int RealtimeTransport::AddSei(std::span<const uint8_t> data, const avcore::SeiRules& rules) {
  return plugin_->AddSei(data, rules);
}

LinkState RealtimeTransport::GetLinkState(int) const {
  // The transport supplies its own target bitrate, so the window is not used and the RTMP-only
  // fields stay 0.
  return {.bandwidth_bps = plugin_->GetQosBitrate()};
}

void RealtimeTransport::FillStatus(avcore::LivePushStatusInfo& info, int) const {
  // Taking one copy keeps the figures below from the same call; only the history string is fetched
  // separately.
  const avcore::VrtcCounters counters = plugin_->GetCounters();
  FillFromAudio(counters.audio, info);
  FillFromVideo(counters.video, info);
  info.audioVideoPtsDiff = counters.av_pts_diff_ms;
  info.totalSizeOfUploadedPackets = counters.sent_bytes;
  info.totalTimeOfUploading = counters.upload_duration_us / 1000;
  info.audioUploadFps = counters.audio_upload_fps;
  info.videoUploadFps = counters.video_upload_fps;
  info.videoSendSizeHistory = plugin_->GetHistoryString();
  info.rtt = counters.rtt_ms;
  info.durationWithoutFeedback = counters.unacknowledged_ms;
  // Already in kilobits per second, unlike the track bitrates, so it is not divided.
  info.latestUploadedVideoBitrate = counters.sending_bitrate_kbps;
  info.captureDelay = counters.delay.pre_encode_ms;
  info.encoderDelay = counters.delay.encode_ms;
  info.sendDelay = counters.delay.post_encode_ms;
  info.totalDelay = counters.delay.total_ms;
}

std::optional<int64_t> RealtimeTransport::VideoSentAtUninit() const {
  return plugin_->VideoSentAtUninit();
}

std::string RealtimeTransport::GetTraceId() const { return plugin_->GetTraceId(); }

}  // namespace engine
