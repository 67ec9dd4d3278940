// NativeLivePusher: the statistics that the application reads.

#include <algorithm>

#include "engine/native_live_pusher.h"

namespace engine {
namespace {

using avcore::LivePushStatusInfo;

template <typename Number>
Number Clamped(Number value) {
  return std::max<Number>(value, 0);
}

void FillFromConfig(const avcore::LivePusherConfig& config, LivePushStatusInfo& info) {
  const auto positive_or = [](int value, int fallback) { return value > 0 ? value : fallback; };
  info.channel = positive_or(config.audioChannel, 1);
  info.audioEncoderProfile = positive_or(config.audioEncoderProfile, avcore::kAacLowComplexity);
  info.audioEncoderMode = Clamped(config.audioEncoderMode);
  info.videoGop = positive_or(config.videoGOPSize, 2);
  info.videoH265Hard = config.encoderMode == 0 && config.videoHardEncoderCodec == 1;
  info.videoBFrames = config.bFrames;
}

void FillFromVideoEncoder(const avcore::EncoderRealtimeInfo& encoder, LivePushStatusInfo& info) {
  info.videoEncodedBitrate = Clamped(static_cast<int>(encoder.measured_bitrate_bps / 1000));
  info.videoEncodedFps = Clamped(encoder.measured_fps);
  info.videoWidth = Clamped(encoder.width);
  info.videoHeight = Clamped(encoder.height);
  info.videoQp = encoder.last_qp;
  info.totalFramesOfEncodedVideo = Clamped(encoder.frame_count);
  info.totalTimeOfEncodedVideo = Clamped(encoder.duration_us / 1000);
  info.videoEncodeParam = Clamped(encoder.target_bitrate_kbps);
  info.videoEncoderMode = encoder.is_software_encoder ? 1 : 0;
  info.videoEncoderFps = Clamped(encoder.configured_fps);
}

void FillFromPlugins(const PluginSlots& slots, LivePushStatusInfo& info) {
  if (slots.audio_device) info.audioSampleRate = slots.audio_device->measured_capture_rate();
  if (slots.audio_process) {
    info.audioCaptureVolume = slots.audio_process->capture_peak();
    info.audioMixVolume = slots.audio_process->output_peak();
  }
  if (slots.audio_encoder) {
    using enum avcore::AudioEncoderInfo;
    info.audioEncodedBitrate = Clamped(slots.audio_encoder->getAudioEncoderInfo(kBitrate) / 1000);
    info.audioEncodedFps = Clamped(slots.audio_encoder->getAudioEncoderInfo(kFrameRate));
  }
  if (slots.capture) {
    info.videoCaptureFps = slots.capture->GetFrameRate();
    info.currentlyVideoCapturePts = slots.capture->GetCaptureStat();
  }
  if (slots.render) info.videoRenderFps = slots.render->GetRenderStat();
}

void FillFromQueues(const PluginStatistics& statistics, const PluginSlots& slots,
                    LivePushStatusInfo& info) {
  using enum PluginStatistics::Figure;
  info.audioFramesInEncodeBuffer = statistics.Get(avcore::kAudioEncoderPluginId, kAudioWaiting);
  info.videoFramesInEncodeBuffer = statistics.Get(avcore::kVideoEncoderPluginId, kVideoWaiting);
  info.videoFramesInRenderBuffer = statistics.Get(avcore::kVideoRenderPluginId, kVideoWaiting);
  info.videoRenderConsumingTimePerFrame =
      statistics.Get(avcore::kVideoRenderPluginId, kVideoConsumed);
  for (const auto& plugin : slots.All()) info.debugInfo += statistics.Describe(*plugin);
}

}  // namespace

int NativeLivePusher::GetLiveInfo(LivePushStatusInfo& info) const {
  if (!IsPreviewing()) return Refuse(LS_WARNING, "GetLiveInfo return invalid param");
  const avcore::LivePusherConfig config = this->config();
  const PluginSlots slots = plugins();
  info.isPushing = pushing_;
  info.isPaused = paused_;
  FillFromConfig(config, info);
  FillFromVideoEncoder(EncoderStatistics(), info);
  FillFromPlugins(slots, info);
  FillFromQueues(Read(&Shared::statistics), slots, info);
  const int64_t given = lost_pictures_.Given(slots.All());
  // What waits is read along the pictures' way, and what was sent after it: a picture that moves
  // on meanwhile is then counted twice rather than missed, so the pictures lost never show one
  // too many that the next reading takes back.
  const bool pushing = pushing_;
  int64_t waiting = 0;
  if (pushing) {
    for (const auto& plugin : slots.VideoRoad()) {
      waiting += plugin->monitor().PendingCount(avcore::TrafficClass::kVideo);
    }
  }
  if (slots.pusher) slots.pusher->FillStatus(info, config.latestBitrateWindow);
  if (pushing) CountFromThisPush(info);
  // A picture that the camera, a queue, the renderer or the encoder left out, or that the stream
  // could not take before its first key frame, is as lost to the stream as one dropped on the way.
  if (pushing) {
    info.totalDurationOfDropingVideoFrames = lost_pictures_.Lost(
        slots.All(), given, info.totalDurationOfDropingVideoFrames, info.totalFramesOfUploadedVideo,
        waiting, LostPictures::Waiting::kOnTheirWay);
  }
  // Once a push has ended, until the next, its totals are those it ended with, the pictures that
  // it left on their way among those lost: the pusher's own counts start again at its end.
  if (const std::optional<PushTotals> ended = Read(&Shared::ended_push); ended && !pushing_) {
    ended->FillStatus(info);
  }
  return kOk;
}

void NativeLivePusher::CountFromThisPush(avcore::LivePushStatusInfo& info) const {
  info.totalDurationOfDropingVideoFrames =
      std::max<int64_t>(info.totalDurationOfDropingVideoFrames - pictures_dropped_before_, 0);
  info.totalDurationOfDropingAudioFrames =
      std::max<int64_t>(info.totalDurationOfDropingAudioFrames - sound_dropped_before_, 0);
}

void NativeLivePusher::PushTotals::FillStatus(LivePushStatusInfo& info) const {
  info.totalFramesOfUploadedVideo = sent;
  info.totalSizeOfUploadedPackets = bytes;
  info.totalDurationOfDropingVideoFrames = lost;
  info.totalFramesOfUploadedAudio = sound_sent;
  info.totalDurationOfDropingAudioFrames = sound_lost;
  info.videoEncodeParam = target_kbps;
}

std::string NativeLivePusher::GetTraceId() const {
  if (!IsInitialized()) NEXO_LOG(LS_ERROR) << "GetTraceId invalid state";
  const auto pusher = plugins().pusher;
  return pusher ? pusher->GetTraceId() : std::string();
}

}  // namespace engine
