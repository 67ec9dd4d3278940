/*
 * Carries a push over RTMP by forwarding calls to one plugin, and turns the plugin's counters and
 * rates into the engine's own status types. Init keeps the URL that Start later hands to the
 * plugin, so a Start before it would pass an empty one. Stop ends the push and records how many
 * pictures it had sent, which VideoSentAtUninit reports until the next Start clears it.
 * GetLinkState and FillStatus collect their figures from the plugin on request and keep nothing
 * here.
 */
#include "engine/rtmp_transport.h"

#include <algorithm>
#include <utility>

#include "engine/results.h"
#include "rtmp/rtmp_pusher_plugin.h"

namespace engine {
namespace {

// A queue shorter than this would drop pictures at every hiccup of the network.
constexpr int kMinSendQueueLimit = 100;

void FillFromCounters(const avcore::RtmpCounters& counters, avcore::LivePushStatusInfo& info) {
  const auto& audio = counters.audio.push;
  const auto& video = counters.video.push;
  info.currentlyUploadedAudioFramePts = audio.last_attempted_ms;
  info.currentlyUploadedVideoFramePts = video.last_attempted_ms;
  // The source times are in microseconds and the status takes milliseconds, so 1234567 is shown as
  // 1234.
  info.beforeAdjustAudioPts = audio.last_source_time_us / 1000;
  info.beforeAdjustVideoPts = video.last_source_time_us / 1000;
  info.afterAdjustAudioPts = audio.last_rebased_ms;
  info.afterAdjustVideoPts = video.last_rebased_ms;
  info.lastAudioPtsInBuffer = audio.last_queued_ms;
  info.lastVideoPtsInBuffer = video.last_queued_ms;
  info.previousVideoKeyframePts = counters.last_key_frame_ms;
  info.audioVideoPtsDiff = counters.av_gap_ms;

  info.totalSizeOfUploadedPackets = counters.bytes_sent;
  info.totalTimeOfUploading = counters.longest_span_sent_ms;
  info.totalFramesOfUploadedAudio = audio.sends;
  info.totalFramesOfUploadedVideo = video.sends;
  // These two fields receive the drop tallies, not lengths of time; GetLiveInfo later takes off
  // what was dropped before the current push.
  info.totalDurationOfDropingAudioFrames = counters.audio.drops;
  info.totalDurationOfDropingVideoFrames = counters.video.drops;
  info.totalTimesOfDropingVideoFrames = counters.drop_events;
  info.audioSendFailures = audio.send_failures;
  info.videoSendFailures = video.send_failures;
  info.totalTimesOfDisconnect = counters.reconnections;
  info.totalTimesOfReconnect = counters.reconnection_attempts;
  info.durationWithoutFeedback = counters.unanswered_ms;

  info.currentUploadPacketSize = counters.last_packet_size;
  info.maxSizeOfAudioPacketsInBuffer = audio.largest_packet;
  info.maxSizeOfVideoPacketsInBuffer = video.largest_packet;
  info.sendQueueDiff = counters.bytes_received - counters.bytes_sent;

  info.captureDelay = counters.delay.pre_encode_ms;
  info.encoderDelay = counters.delay.encode_ms;
  info.sendDelay = counters.delay.post_encode_ms;
  info.totalDelay = counters.delay.total_ms;
}

}  // namespace

RtmpTransport::RtmpTransport(avcore::MicroCoreHandler& core, std::string agent_name)
    : plugin_(std::make_shared<avcore::RtmpPusherPlugin>(&core, avcore::kRtmpPusherPluginId,
                                                         std::move(agent_name))) {}

int RtmpTransport::Init(const avcore::PusherInitReq& request, int video_encoder_id) {
  avcore::PusherInitReq settings = request;
  // A request for 30 is raised to 100, and one for 250 stays as it is.
  settings.send_queue_limit = std::max(request.send_queue_limit, kMinSendQueueLimit);
  // Moves the URL out and leaves an empty one in the copy, so the plugin's Init gets the settings
  // without it.
  url_ = std::exchange(settings.url, {});
  plugin_->SetVideoEncoderPluginId(video_encoder_id);
  return Logged(LS_INFO, "InitRtmp result", plugin_->Init(settings));
}

int RtmpTransport::Start() {
  // Cleared before the plugin starts, so that even a failed start does not leave the last push's
  // count behind.
  video_sent_at_stop_ = -1;
  return Logged(LS_INFO, "StartRtmp, result=", plugin_->Start(url_));
}

// The new URL is not kept in url_: a later Start goes back to the one given to Init.
int RtmpTransport::Reconnect(const std::string& url) { return plugin_->Reconnect(url); }

int RtmpTransport::Stop() {
  // The result is held while the plugin is reset and its count read, so a failed stop still goes
  // through both steps.
  const int result = plugin_->StopWorking();
  plugin_->Reset();
  video_sent_at_stop_ = plugin_->VideoSentAtStop();
  return Logged(LS_INFO, "StopRtmp, result=", result);
}

int RtmpTransport::Uninit() { return Logged(LS_INFO, "unInitRtmp, result=", plugin_->Uninit()); }

std::optional<int64_t> RtmpTransport::VideoSentAtUninit() const {
  // One read of the atomic serves both the test and the answer, as a Start on another thread may
  // store -1 in between. A count of 0 is a real answer; only a negative one gives nullopt.
  const int64_t sent = video_sent_at_stop_;
  return sent < 0 ? std::nullopt : std::optional(sent);
}

std::shared_ptr<avcore::PluginInterface> RtmpTransport::plugin() const { return plugin_; }

bool RtmpTransport::IsConnected() const { return plugin_->IsConnected(); }

void RtmpTransport::InterruptConnect() { plugin_->InterruptConnect(); }

int RtmpTransport::AddSei(std::span<const uint8_t> data, const avcore::SeiRules& rules) {
  return plugin_->AddSeiInfo(data, rules);
}

LinkState RtmpTransport::GetLinkState(int window_us) const {
  // The window applies to the bandwidth alone. With 4 pictures waiting the queue length is 5, and
  // with none it is 1.
  return {.bandwidth_bps = plugin_->GetLatestVideoBitRate(window_us),
          // What waits, those held up behind a stalled send before they reach the queue included,
          // and the packet in hand, as the queue's length counts it.
          .video_queue_length = static_cast<int>(plugin_->GetVideoPacketsWaiting() + 1),
          .socket_queued_bytes = plugin_->GetAvgSocketQueuedBytes(),
          .socket_buffer_bytes = plugin_->GetSocketBufferSize(),
          .send_time_us = plugin_->GetAvgSendTime()};
}

void RtmpTransport::ResetStatisticsInfo() { plugin_->ResetStatisticsInfo(); }

void RtmpTransport::FillStatus(avcore::LivePushStatusInfo& info, int window_us) const {
  FillFromCounters(plugin_->GetCounters(), info);
  // The queues' lengths are taken as packets join them, and none joins while a send is held up:
  // what waits then is what the plugin has not yet taken.
  info.audioPacketsInUploadBuffer = plugin_->GetAudioPacketsWaiting();
  info.videoPacketsInUploadBuffer = plugin_->GetVideoPacketsWaiting();
  // The plugin gives bits per second and the status takes thousands of them: 2500999 is shown as
  // 2500.
  info.audioUploadBitrate = plugin_->GetAudioSendRate() / 1000;
  info.videoUploadBitrate = plugin_->GetVideoSendRate() / 1000;
  info.latestUploadedAudioBitrate = plugin_->GetLatestAudioBitRate(window_us) / 1000;
  info.latestUploadedVideoBitrate = plugin_->GetLatestVideoBitRate(window_us) / 1000;
  info.audioUploadFps = static_cast<int>(plugin_->GetAudioFrameRate());
  info.videoUploadFps = static_cast<int>(plugin_->GetVideoFrameRate());
  info.audioDurationFromCaptureToUpload = plugin_->GetAudioCaptureDelay() / 1000;
  info.videoDurationFromCaptureToUpload = plugin_->GetVideoCaptureDelay() / 1000;
  info.lastUploadedSendSize = plugin_->GetAvgSocketQueuedBytes();
  info.lastUploadedSendTime = plugin_->GetAvgSendTime();
  info.videoSendSizeHistory = plugin_->GetFpsHistory();
  info.videoQueueSizeHistory = plugin_->GetVideoQueueHistory();
  info.audioQueueSizeHistory = plugin_->GetAudioQueueHistory();
}

}  // namespace engine
