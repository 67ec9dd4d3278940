#include "api/push_reporter.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <utility>

#include "api/errors.h"
#include "base/logging.h"
#include "base/string_format.h"
#include "core/biz_event.h"
#include "core/event_codes.h"
#include "diagnostics/network_time/ntp_network_time.h"
#include "diagnostics/overlay/floating_window.h"
#include "engine/native_live_pusher.h"
#include "platform/device_info.h"

namespace nexo::api {
namespace {

using diagnostics::ReportGroup;
using enum diagnostics::ReportGroup;
using Hardware = diagnostics::ZorvLiveEventReportHardwareInfo;
using std::to_string;

auto& Service() { return diagnostics::ZorvLiveEventReportUtil::sharedInstance(); }
auto& Overlay() { return diagnostics::NexoPushFloatingWindow::sharedInstance(); }

std::string ResolutionName(const avcore::LivePusherConfig& config) {
  return to_string(config.width) + "x" + to_string(config.height);
}

ReportGroup GroupOfBusinessEvent(int64_t type) {
  constexpr ReportGroup kGroups[] = {kAction, kEvent, kError, kBusiness};
  return type >= 0 && type < std::ssize(kGroups) ? kGroups[type] : kAction;
}

// For the events that are reported by their name alone; otherwise null.
const char* PlainEventName(int64_t event) {
  using namespace avcore;
  constexpr std::pair<int64_t, const char*> kNames[] = {
      {kEventPushStarted, "startPushSuccess"},
      {kEventPushStopped, "stopPushSuccess"},
      {kErrNetworkTooPoor, "networkPoor"},
      {kEventNetworkRecovered, "networkRecovery"},
      {kEventReconnectStarted, "reconnectStart"},
      {kEventReconnectSucceeded, "reconnectSuccess"},
      {kEventPushPaused, "onPause"},
      {kEventPushResumed, "onResume"},
      {kEventPushRestarted, "onRestart"}};
  for (const auto& [code, name] : kNames) {
    if (code == event) return name;
  }
  return nullptr;
}

std::map<std::string, std::string> TextMembers(const std::string& json) {
  std::map<std::string, std::string> members;
  if (rapidjson::Document record;
      !record.Parse(json.c_str()).HasParseError() && record.IsObject()) {
    for (const auto& [key, value] : record.GetObject()) {
      if (value.IsString()) members[key.GetString()] = value.GetString();
    }
  }
  return members;
}

}  // namespace

// Answers for the reporter until `Stop`, which may come while an answer is being given.
class PushReporter::PushState final : public diagnostics::ReportedPushSource {
 public:
  explicit PushState(PushReporter& owner) : owner_(&owner) {}

  diagnostics::ReportedPush Describe() const override {
    const std::lock_guard lock(mutex_);
    return owner_ ? owner_->CurrentPush() : diagnostics::ReportedPush{};
  }
  void Detach() {
    const std::lock_guard lock(mutex_);
    owner_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  PushReporter* owner_;
};

void PushReporter::Start(const NexoLivePushConfig& config) {
  {
    const std::lock_guard lock(mutex_);
    const auto trace = config.businessInfo.find("traceId");
    push_ = {.business_trace_id = trace != config.businessInfo.end() ? trace->second : "",
             .external = config.externMainStream,
             .audio_only = config.audioOnly,
             .video_only = config.videoOnly};
  }
  started_ = true;
  state_ = std::make_shared<PushState>(*this);
  Service().setLivePusher(state_);
  Overlay().startUpdateDebugData(this, [this] { return DebugInfo(); });
  diagnostics::NtpNetWorkTime::getInstance();  // It needs seconds before it knows the time.
}

void PushReporter::Stop() {
  started_ = false;
  if (const std::shared_ptr<PushState> state = std::exchange(state_, nullptr)) state->Detach();
  Overlay().stopUpdateDebugData(this);
}

bool PushReporter::IsWanted() const {
  return started_ && (Service().IsEnabled() || Overlay().IsShown());
}

void PushReporter::Report(ReportGroup group, const std::string& name, Params params) {
  if (!IsWanted()) return;
  std::string line = name;
  for (const auto& [key, value] : params) line += "\n    " + key + " = " + value;
  if (name != "mediaInfo" && name != "pushDelayInfo") Overlay().addDebugLog(line);

  params["value"] = name;
  Service().commitMonitorWithGroupType(group, std::move(params), CurrentPush());
}

diagnostics::ReportedPush PushReporter::CurrentPush() {
  std::unique_lock lock(mutex_);
  diagnostics::ReportedPush push = push_;
  lock.unlock();
  push.url = engine_.push_url();
  push.trace_id = engine_.GetTraceId();
  push.pushing = engine_.is_pushing();
  return push;
}

// ---- What the application has done ----

void PushReporter::Action(const char* name, Params params) {
  Report(kAction, name, std::move(params));
}

void PushReporter::ActionWithTotals(const char* name, Params params) {
  if (!IsWanted()) return;
  params.merge(Totals());
  Action(name, std::move(params));
}

void PushReporter::PushStarting(const std::string& url) {
  if (!platform::IsNetworkReachable()) NEXO_LOG(LS_WARNING) << "no network but loopback is up";
  if (const auto expiry = diagnostics::AuthKeyExpiry(url);
      expiry && *expiry < diagnostics::NtpNetWorkTime::getInstance().getNetWorkTime() / 1000) {
    NEXO_LOG(LS_WARNING) << "the push URL's auth_key has expired";
  }
  const std::lock_guard lock(mutex_);
  push_.push_id = diagnostics::ZorvLiveEventReportInfoUtils::generateUUID();
  Service().setPushId(push_.push_id);
}

void PushReporter::Paused() {
  paused_at_ms_ = os::MonotonicMillis();
  ActionWithTotals("pause");
}

void PushReporter::Resumed() {
  ActionWithTotals("resume", {{"costTime", to_string(os::MonotonicMillis() - paused_at_ms_)}});
}

void PushReporter::CameraSwitched() {
  Action("switchCamera", {{"isFrontCamera", Text(engine_.config().cameraPosition == 0)}});
}

void PushReporter::MusicSwitched(bool playing) {
  const avcore::LivePusherConfig config = engine_.config();
  Action("playBGM", {{"isOpen", Text(playing)},
                     {"bgmVolumw", to_string(config.bgmVolume)},
                     {"captureVolume", to_string(capture_volume_)},
                     {"useCorvynPlayer", playing ? Text(config.useZorvPlayerForBGM) : ""}});
}

// ---- What the engine has raised ----

void PushReporter::OnEvent(int32_t code, const avcore::LivePusherCallbackData& data) {
  using namespace avcore;
  if (!IsWanted()) return;
  const int64_t event = static_cast<uint32_t>(code);
  if (const char* name = PlainEventName(event)) return Report(kEvent, name);
  if (IsConnectError(code)) return ReportError("startPushFailed", code);
  if (IsDeviceError(code)) return ReportError("systemError", code);

  switch (event) {
    case kEventFirstFrameSent:
      return ReportConfiguration();
    case kEventFramesDropped:
      return Report(kEvent, "dropFrame",
                    {{"vpiubbd", to_string(data.param1)},
                     {"vpiubad", to_string(data.param2)},
                     {"apiubbd", to_string(data.param3)},
                     {"apiubad", to_string(data.param4)}});
    case kEventFrameRateChanged:
      return Report(kEvent, "adjustFps",
                    {{"oldFps", to_string(data.param1)}, {"newFps", to_string(data.param2)}});
    case kEventBitrateAdjusted:
      return ReportBitrateChange(data);
    case kEventMediaInfoDue:
      return ReportMediaInfo();
    case kEventBusiness:
      return ReportBusinessEvent(data);
    case kEventConnectionLost:
      return Report(kError, "connectionLost");
    case kErrReconnectFailed:
      return ReportError("reconnectFailed", code);
    case kErrSendTimeout:
      return ReportError("sendDataTimeout", code);
    case kErrLowPerformance:
    case kErrBitrateControlFailed:
    case kErrFallbackToRtmp:
    case kErrBgmOpen:
      return ReportError("sdkError", code, Totals());
  }
}

void PushReporter::ReportError(const char* name, int32_t code, Params params) {
  params["errCode"] = to_string(code);
  params["errMsg"] = ErrorOf(code).description;
  Report(kError, name, std::move(params));
}

void PushReporter::ReportConfiguration() {
  const avcore::LivePusherConfig config = engine_.config();
  const NexoLivePushStatsInfo stats = Stats().value_or(NexoLivePushStatsInfo());
  Report(kEvent, "pushConfigInfo",
         {{"audioUploadTime", to_string(stats.audioDurationFromCaptureToUpload)},
          {"videoUploadTime", to_string(stats.videoDurationFromCaptureToUpload)},
          {"resolution", ResolutionName(config)},
          {"audioChannel", to_string(config.audioChannel)},
          {"audioOnly", Text(config.audioOnly)},
          {"videoEncoderMode", to_string(config.encoderMode)},
          {"pushMirror", Text(config.pushMirror)},
          {"fps", to_string(config.fps)},
          {"initVideoBitrate", to_string(config.initialBitrate)},
          {"maxVideoBitrate", to_string(config.maxBitrate)},
          {"minVideoBitrate", to_string(config.minBitrate)},
          {"audioSampleRate", to_string(config.audioSample)},
          {"orientation", to_string(config.orientaion)},
          {"cameraType", to_string(config.cameraPosition)},
          {"flash", Text(config.flash)},
          {"connectRetryCount", to_string(config.connectRetryCount)},
          {"connectRetryInterval", to_string(config.connectRetryInterval)},
          {"previewMirror", Text(config.previewMirror)},
          {"gop", to_string(config.videoGOPSize)},
          {"uploadTimeout", to_string(config.sendDataTimeout)},
          {"watermark", Text(has_watermark_)}});
}

void PushReporter::ReportBitrateChange(const avcore::LivePusherCallbackData& data) {
  const NexoLivePushStatsInfo stats = Stats().value_or(NexoLivePushStatsInfo());
  Report(kEvent, "adjustBitrate",
         {{"oldEncodeBitrate", to_string(data.param1 / 1000)},
          {"newEncodeBitrate", to_string(data.param2 / 1000)},
          {"currentEncodeBitrate", to_string(stats.videoEncodedBitrate)},
          {"currentUploadBitrate", to_string(stats.videoUploadBitrate)},
          {"lastSocketBufferingSize", to_string(stats.lastUploadedSendSize)},
          {"lastSocketSendTime", to_string(stats.lastUploadedSendTime)}});
}

void PushReporter::ReportMediaInfo() {
  const auto stats = Stats();
  if (!stats) return;
  const std::string summary = rtc::StringPrintf(
      "size=%dx%d,fps=%d/%d/%d/%d,vkbps=%d/%d,akbps=%d/%d,", stats->videoWidth, stats->videoHeight,
      stats->videoCaptureFps, stats->videoRenderFps, stats->videoEncodedFps, stats->videoUploadFps,
      stats->videoEncodedBitrate, stats->videoUploadBitrate, stats->audioEncodedBitrate,
      stats->audioUploadBitrate);
  Report(kEvent, "mediaInfo", {{"mediaInfo", summary + stats->debugInfo}});
  Report(kEvent, "pushDelayInfo",
         {{"captureDelay", to_string(stats->captureDelay)},
          {"encoderDelay", to_string(stats->encoderDelay)},
          {"sendDelay", to_string(stats->sendDelay)},
          {"totalDelay", to_string(stats->totalDelay)}});
}

void PushReporter::ReportBusinessEvent(const avcore::LivePusherCallbackData& data) {
  Params params = TextMembers(data.text2);
  if (data.text1 == avcore::kBizLastExitWithCrash) {
    Report(kEvent, "sdkCrash", {{"crashTime", TextMembers(params["crash_info"])["crash_time"]}});
  }
  Report(GroupOfBusinessEvent(data.param6), data.text1, std::move(params));
}

// ---- Figures ----

std::optional<NexoLivePushStatsInfo> PushReporter::Stats() const {
  NexoLivePushStatsInfo stats;
  if (engine_.GetLiveInfo(stats) != engine::kOk) return std::nullopt;
  return stats;
}

PushReporter::Params PushReporter::Totals() const {
  const auto stats = Stats();
  if (!stats) return {};
  return {{"totalTime", to_string(stats->totalTimeOfUploading)},
          {"totalUploadSize", to_string(stats->totalSizeOfUploadedPackets)}};
}

std::optional<diagnostics::NexoPushDebugInfo> PushReporter::DebugInfo() const {
  const auto stats = Stats();
  if (!stats) return std::nullopt;
  return diagnostics::NexoPushDebugInfo{
      .url = engine_.push_url(),
      .cpu = Hardware::getCurrentCPU(),
      .memory = Hardware::getCurrentMemoryUsed(),
      .resolution = ResolutionName(engine_.config()),
      .videoWidth = stats->videoWidth,
      .videoHeight = static_cast<uint64_t>(std::max(0, stats->videoHeight)),
      .audioEncodedBitrate = stats->audioEncodedBitrate,
      .videoEncodedBitrate = stats->videoEncodedBitrate,
      .samplerate = stats->audioSampleRate,
      .audioChannel = stats->channel,
      .audioEncoderMode = stats->audioEncoderMode,
      .videoEncoderMode = stats->videoEncoderMode,
      .videoRenderBuffer = stats->videoFramesInRenderBuffer,
      .videoEncodeBuffer = stats->videoFramesInEncodeBuffer,
      .videoUploadBuffer = static_cast<int>(stats->videoPacketsInUploadBuffer),
      .audioUploadBuffer = static_cast<int>(stats->audioPacketsInUploadBuffer),
      .allUploadBitrate = stats->videoUploadBitrate + stats->audioUploadBitrate,
      .videoUploadBitrate = stats->videoUploadBitrate,
      .audioUploadBitrate = stats->audioUploadBitrate,
      .videoCaptureFPS = stats->videoCaptureFps,
      .videoRenderFPS = stats->videoRenderFps,
      .videoEncodeFPS = stats->videoEncodedFps,
      .videoUploadFPS = stats->videoUploadFps,
      .audioUploadFPS = stats->audioUploadFps,
      .audioUploadDropCount = static_cast<int>(stats->totalDurationOfDropingAudioFrames),
      .videoUploadDropCount = static_cast<int>(stats->totalDurationOfDropingVideoFrames),
      .currentUploadVideoPts = static_cast<uint64_t>(stats->currentlyUploadedVideoFramePts),
      .currentUploadAudioPts = static_cast<uint64_t>(stats->currentlyUploadedAudioFramePts),
      .latestUploadVideoBitrate = stats->latestUploadedVideoBitrate,
      .latestUploadAudioBitrate = stats->latestUploadedAudioBitrate,
      .latestUploadSendSize = stats->lastUploadedSendSize,
      .latestUploadSendTime = stats->lastUploadedSendTime};
}

}  // namespace nexo::api
