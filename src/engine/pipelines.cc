// NativeLivePusher: building and tearing down the preview and the push.

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/callback_list.h"
#include "base/url_mask.h"
#include "core/biz_event.h"
#include "core/build_info.h"
#include "core/event_codes.h"
#include "engine/native_live_pusher.h"

namespace engine {
namespace {

constexpr int kMinRealtimeSampleRate = 44100;

}  // namespace

// ---- Preview ----

int NativeLivePusher::StartPreview(PreviewTarget target, bool camera_with_push) {
  NEXO_LOG(LS_VERBOSE) << "StartPreview view " << target.view.get() << ", width " << target.width
                       << ", height " << target.height;
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOG(LS_INFO) << "startPreview";
    if (state_ != State::kInitialized) return Refuse(LS_ERROR, "startPreview return invalid state");
    preview_target_ = std::move(target);
    camera_waits_for_push_ = camera_with_push && !config().audioOnly;
    const int result = StartPreviewInternal(/*display=*/true);
    if (result != kOk) camera_waits_for_push_ = false;
    return result;
  });
}

int NativeLivePusher::StartPreviewInternal(bool display) {
  if (config().audioOnly) {
    state_ = State::kPreviewing;
    return kOk;
  }
  NEXO_LOG(LS_INFO) << "start preview internal micro core git version "
                    << avcore::GetBuildInfo().git_hash;
  if (render_inited_) BindPreviewTarget();

  avbase::CallbackList undo;
  if (const int result = InitVideoCapture(); result != kOk) {
    return Logged(LS_ERROR, "startPreview InitVideoCapture return result ", result);
  }
  undo.Add([this] { UnInitVideoCapture(); });
  if (InitVideoRender(display) != kOk) {
    return Logged(LS_ERROR, "startPreview return result ", kErrFailed);
  }
  undo.Add([this] { UnInitVideoRender(); });
  if (camera_waits_for_push_) {
    NEXO_LOG(LS_INFO) << "startPreview: the camera starts with the push";
  } else if (const int result = startVideoCapture(); result != kOk) {
    return Logged(LS_ERROR, "startPreview return result ", result);
  }
  undo.Clear();

  if (HasRenderer()) PostEvent(avcore::kEventPreviewStarted);
  state_ = State::kPreviewing;
  return Logged(LS_INFO, "start preview success result ", kOk);
}

int NativeLivePusher::StopPreview() {
  NEXO_LOG(LS_INFO) << "StopPreview";
  return Invoke(NEXO_FROM_HERE, [this] {
    if (!IsPreviewing()) return Refuse(LS_WARNING, "StopPreviewInternal return invalid param");
    restarting_ = false;
    const int result = StopPreviewInternal();
    preview_target_ = {};
    return Normalize(result);
  });
}

int NativeLivePusher::StopPreviewInternal() {
  NEXO_LOG(LS_INFO) << "StopPreviewInternal";
  if (pushing_) stopPush();
  if (paused_) ResumePicture();
  camera_waits_for_push_ = false;
  LogIfFailed("StopVideoCapture return ", stopVideoCapture());
  LogIfFailed("UnInitVideoCapture return ", UnInitVideoCapture());
  const int result = LogIfFailed("UnInitVideoRender return ", UnInitVideoRender());
  // An audio-only preview never started, and said so.
  if (HasRenderer() && !config().audioOnly) PostEvent(avcore::kEventPreviewStopped);
  state_ = State::kInitialized;
  return Logged(LS_VERBOSE, "StopPreviewInternal return result ", result);
}

// ---- Starting a push ----

int NativeLivePusher::StartPush(const std::string& url) {
  NEXO_LOG(LS_INFO) << "startPush";
  return Invoke(NEXO_FROM_HERE, [&] {
    if (!IsPreviewing()) return Refuse(LS_WARNING, "StartPushInternal return invalid param");
    return StartPushInternal(url);
  });
}

// An empty URL stands for the stored one.
int NativeLivePusher::StartPushInternal(const std::string& url) {
  if (pushing_) {
    return Refuse(LS_ERROR, "StartPushInternal return invalid state", kErrAlreadyPushing);
  }
  if (!url.empty()) Update([&](Shared& shared) { shared.push_url = url; });
  const std::string masked_url = rtc::MaskPushUrl(push_url());
  const std::optional<Transport> transport = TransportOf(push_url());
  if (!transport) {
    return Refuse(LS_ERROR, "url is not rtmp or vrtc: " + masked_url, kErrInvalidParam);
  }
  NEXO_LOG(LS_VERBOSE) << "StartPushInternal with url: " << masked_url;

  if (*transport == Transport::kRealtime && config().audioSample < kMinRealtimeSampleRate) {
    Store(&avcore::LivePusherConfig::audioSample, kMinRealtimeSampleRate);
    plugins().audio_process->ChangeOutAudioFormat(kMinRealtimeSampleRate, config().audioChannel);
  }
  Update([](Shared& shared) { shared.ended_push.reset(); });
  const int result = BuildPushPipeline(*transport);
  // A camera that waited for the push starts now that the push takes its pictures, or, if the
  // push could not be built, for the preview alone as it would have.
  const bool camera_waited = std::exchange(camera_waits_for_push_, false);
  const int camera_result = camera_waited ? startVideoCapture() : kOk;
  if (result != kOk) {
    NEXO_LOG(LS_ERROR) << "StartPushInternal return result " << result << ", url " << masked_url;
    return result;
  }
  if (paused_) ResumePicture();
  ReportFeatureUsage();
  pushing_ = true;
  if (camera_result != kOk) {
    stopPush();
    return Logged(LS_ERROR, "StartPushInternal startVideoCapture return result ", camera_result);
  }
  state_ = State::kPreviewing;
  return Logged(LS_INFO, "StartPushInternal result ", kOk);
}

int NativeLivePusher::BuildPushPipeline(Transport transport) {
  const std::shared_ptr<Pusher> pusher = SelectPusher(transport);
  if (!pusher) return Refuse(LS_ERROR, "no pusher for this transport", kErrFailed);
  const avcore::LivePusherConfig config = this->config();

  // The transport's drops of this push are those it counts from here on.
  avcore::LivePushStatusInfo before;
  pusher->FillStatus(before, config.latestBitrateWindow);
  pictures_dropped_before_ = before.totalDurationOfDropingVideoFrames;
  sound_dropped_before_ = before.totalDurationOfDropingAudioFrames;

  avbase::CallbackList undo;
  undo.Add([pusher] { pusher->Uninit(); });
  if (const int result = pusher->Init(MakePusherInitReq(), avcore::kVideoEncoderPluginId);
      result != kOk) {
    return result;
  }
  undo.Add([pusher] { pusher->Stop(); });
  connect_result_ = StartTelling(*pusher);

  if (const int result = InitAudioEncoder(transport); result != kOk) return result;
  undo.Add([this] { UninitAudioEncoder(); });
  if (const int result = InitVideoEncoder(); result != kOk) return result;
  undo.Add([this] { UninitVideoEncoder(); });

  // Without a renderer, somebody else has to turn the application's pictures.
  if (!config.audioOnly && !plugins().render && config.orientaion != 0 && !config.iosScreenPusher) {
    if (const int result = InitVideoCanvas(); result != kOk) return result;
  }
  undo.Clear();

  LinkEncoders(true);
  // The push's pictures are those given from here on: those given before went to the preview
  // alone, and no plugin of the push could have lost them.
  lost_pictures_.Restart(plugins().All());
  if (!config.audioOnly) bitrate_monitor_.Bind(pusher);
  return kOk;
}

// Makes the transport's pusher the running one. It is made once and serves every later push.
std::shared_ptr<Pusher> NativeLivePusher::SelectPusher(Transport transport) {
  const auto slot = transport == Transport::kRtmp ? &PluginSlots::rtmp : &PluginSlots::realtime;
  std::shared_ptr<Pusher> pusher = plugins().*slot;
  if (!pusher) {
    pusher = make_pusher_(transport, micro_core_);
    if (!pusher) return nullptr;
    pusher->plugin()->CommonInit();
  }
  Update([&](Shared& shared) { shared.plugins.pusher = shared.plugins.*slot = pusher; });
  return pusher;
}

avcore::PusherInitReq NativeLivePusher::MakePusherInitReq() const {
  const avcore::LivePusherConfig config = this->config();
  return {.timeout_ms = config.sendDataTimeout,
          .retry_count = config.connectRetryCount,
          .retry_interval_ms = config.connectRetryInterval,
          .audio_only = config.audioOnly,
          .video_only = config.videoOnly,
          .h265 = config.encoderMode == 0 && config.videoHardEncoderCodec == 1,
          .pts_max_diff_ms = config.ptsMaxDiff,
          .send_timeout_limit = config.sendTimeoutLimit,
          // A queue that holds more than a whole group of pictures has a key frame to skip to.
          .send_queue_limit = config.fps * config.videoGOPSize + 1,
          .send_queue_keep_count = config.fps,
          .rtmp_param1 = config.rtmpParam1,
          .rtmp_param2 = config.rtmpParam2,
          .audio_sample_rate = config.audioSample,
          .audio_channels = config.audioChannel,
          .audio_bitrate_bps = config.audioBitrate,
          .fps = config.fps,
          .width = config.videoEncodingWidht,
          .height = config.videoEncodingHeight,
          .max_bitrate_bps = config.maxBitrate * 1024,
          .url = push_url()};
}

// Makes or removes the links into and out of both encoders.
void NativeLivePusher::LinkEncoders(bool linked) {
  const auto set_link = [&](const Plugin& source, const Plugin& dest) {
    linked ? micro_core_.LinkSourceDest(source, dest) : micro_core_.UnLinkSourceDest(source, dest);
  };
  const avcore::LivePusherConfig config = this->config();
  const PluginSlots slots = plugins();
  // The pusher comes first, so that an encoder's first packet has somewhere to go.
  if (!config.videoOnly) {
    set_link(slots.audio_encoder, slots.pusher->plugin());
    set_link(slots.audio_process, slots.audio_encoder);
  }
  if (!config.audioOnly) {
    set_link(slots.video_encoder, slots.pusher->plugin());
    LinkVideoChain(/*to_encoder=*/linked);
  }
}

// Links the video plugins that exist into one chain. Links that stay are not touched, so that no
// frame on its way to the preview is lost.
int NativeLivePusher::LinkVideoChain(bool to_encoder) {
  const PluginSlots slots = plugins();
  std::vector<Plugin> chain = {slots.capture, slots.detect, slots.render};
  if (stream_mode_) chain.insert(chain.begin(), slots.custom_video);
  if (to_encoder) {
    if (!slots.render) chain.push_back(slots.canvas);
    chain.insert(chain.end(), {slots.sharpen, slots.video_encoder});
  }
  std::erase(chain, nullptr);

  const std::vector<Plugin> old_chain = std::exchange(video_chain_, chain);
  const size_t kept = std::ranges::mismatch(chain, old_chain).in1 - chain.begin();
  for (size_t i = std::max<size_t>(kept, 1); i < old_chain.size(); ++i) {
    micro_core_.UnLinkSourceDest(old_chain[i - 1], old_chain[i]);
  }
  for (size_t i = std::max<size_t>(kept, 1); i < chain.size(); ++i) {
    if (const int result = micro_core_.LinkSourceDest(chain[i - 1], chain[i]); result != kOk) {
      return result;
    }
  }
  return kOk;
}

void NativeLivePusher::ReportFeatureUsage() {
  const PluginSlots slots = plugins();
  if (slots.sharpen) avcore::ReportBizUsed(micro_core_, avcore::BizFeature::kSharpening);
  if (slots.audio_process->IsDenoiseOn()) {
    avcore::ReportBizUsed(micro_core_, avcore::BizFeature::kNoiseSuppression);
  }
}

// ---- Stopping it ----

int NativeLivePusher::StopPush() {
  NEXO_LOG(LS_INFO) << "StopPush";
  return Invoke(NEXO_FROM_HERE, [this] {
    restarting_ = false;
    return stopPush();
  });
}

void NativeLivePusher::InterruptConnect() {
  if (const std::shared_ptr<Pusher> pusher = plugins().pusher) pusher->InterruptConnect();
}

// Every step is made, whatever becomes of those before it.
int NativeLivePusher::stopPush() {
  if (!IsPreviewing()) return Refuse(LS_ERROR, "stopPush return invalid state");
  if (!pushing_) return Refuse(LS_ERROR, "stopPush return invalid state");
  const PluginSlots slots = plugins();
  // Read before the queues are cleared, which counts what they held among the losses.
  EndPushTotals(slots);

  LinkEncoders(false);
  LogIfFailed("stopPush return ", UninitAudioEncoder());
  LogIfFailed("stopPush return ", UninitVideoEncoder());
  uninitVideoCanavs();
  LogIfFailed("stopPush return ", slots.pusher->Stop());
  const int result = slots.pusher->Uninit();
  TakeTotalsAtUninit(*slots.pusher);
  // What still waits would open the next push.
  ClearAndReset(*slots.pusher->plugin());
  if (stream_mode_) {
    ClearAndReset(*slots.custom_video);
    ClearAndReset(*slots.audio_process);
  }

  if (bitrate_monitor_.poor_reported() && slots.render)
    slots.render->DisplayPushImage(false, false);
  bitrate_monitor_.Reset();
  pushing_ = false;
  NEXO_LOG(LS_INFO) << "stopPush return " << result;
  return paused_ ? LogIfFailed("stopPush return ", ResumePicture()) : kOk;
}

// The pictures that the camera gave the push and that still wait on their way, to be drawn,
// encoded or sent, are lost to it: the preview goes on drawing them, but nothing takes them.
void NativeLivePusher::EndPushTotals(const PluginSlots& slots) {
  avcore::LivePushStatusInfo sent;
  LostPictures::Plugins road(video_chain_.begin(), video_chain_.end());
  road.push_back(slots.pusher->plugin());
  const LostPictures::Plugins all = slots.All();
  const LostPictures::Ended ended = lost_pictures_.End(all, road, [&] {
    slots.pusher->FillStatus(sent, config().latestBitrateWindow);
    CountFromThisPush(sent);
    return LostPictures::Sent{.sent = sent.totalFramesOfUploadedVideo,
                              .dropped = sent.totalDurationOfDropingVideoFrames};
  });
  const PushTotals totals = {.sent = ended.sent,
                             .bytes = sent.totalSizeOfUploadedPackets,
                             .lost = ended.lost,
                             .unsettled = ended.unsettled,
                             .sound_sent = sent.totalFramesOfUploadedAudio,
                             .sound_lost = sent.totalDurationOfDropingAudioFrames,
                             .target_kbps = std::max(EncoderStatistics().target_bitrate_kbps, 0)};
  NEXO_LOG(LS_INFO) << "push ended: " << ended.given << " pictures given, " << totals.sent
                    << " sent, " << totals.lost << " lost, of which " << ended.waiting
                    << " were still on their way";
  // Where they were given up: early, before the drawing and the encoding, or late.
  std::string where;
  for (size_t i = 0; i < all.size() && i < ended.discarded.size(); ++i) {
    if (ended.discarded[i] == 0) continue;
    where += (where.empty() ? "" : ", ") + all[i]->short_name() + " " +
             std::to_string(ended.discarded[i]);
  }
  if (!where.empty()) NEXO_LOG(LS_INFO) << "push ended: pictures given up by " << where;
  Update([&](Shared& shared) { shared.ended_push = totals; });
}

// The transport goes on sending what was on its way to it after the totals were read, until it
// stops, and a real-time one throws out what its pacer still holds as it winds up: once it has
// stopped, its count of the pictures sent is final. Those it sent meanwhile were among the lost
// still on their way, and those it threw out, counted sent, are lost.
void NativeLivePusher::TakeTotalsAtUninit(const Pusher& pusher) {
  const std::optional<int64_t> sent = pusher.VideoSentAtUninit();
  if (!sent) return;
  std::optional<PushTotals> corrected;
  Update([&](Shared& shared) {
    if (!shared.ended_push || *sent == shared.ended_push->sent) return;
    PushTotals& ended = *shared.ended_push;
    const LostPictures::Settled settled = LostPictures::Settle(
        {.sent = ended.sent, .lost = ended.lost, .unsettled = ended.unsettled}, *sent);
    ended.sent = settled.sent;
    ended.lost = settled.lost;
    ended.unsettled = settled.unsettled;
    corrected = ended;
  });
  if (corrected) {
    NEXO_LOG(LS_INFO) << "push ended: " << corrected->sent << " sent, " << corrected->lost
                      << " lost, once the transport had stopped";
  }
}

// ---- Restart and reconnection ----

int NativeLivePusher::Restart(int sleep_ms) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (!IsPreviewing()) return Refuse(LS_ERROR, "Restart return invalid state");
    restarting_ = true;
    const int result = RestartInternal(sleep_ms);
    if (result != kOk) restarting_ = false;
    return Logged(LS_VERBOSE, "Restart return ", Normalize(result));
  });
}

int NativeLivePusher::RestartInternal(int sleep_ms) {
  const avcore::LivePusherConfig config = this->config();
  StoreOutputSize(config.width, config.height);
  SetQualityMode(config.qualityMode);

  const bool push_again = !push_url().empty();
  int result = pushing_ ? LogIfFailed("restart stopPush failed with ", stopPush()) : kOk;
  if (result != kOk) return result;
  if (push_again && sleep_ms > 0) {
    std::unique_lock lock(restart_delay_mutex_);
    restart_delay_cut_.wait_for(lock, std::chrono::milliseconds(sleep_ms),
                                [this] { return restart_delay_cuts_ > 0; });
  }
  result = LogIfFailed("restart stopPreview failed with ", StopPreviewInternal());
  if (result != kOk) return result;
  result = LogIfFailed("restart startPreview failed with ", StartPreviewInternal(/*display=*/true));
  if (result != kOk || !push_again) return result;
  return LogIfFailed("restart startPush failed with ", StartPushInternal({}));
}

NativeLivePusher::RestartDelayCut::RestartDelayCut(NativeLivePusher& engine) : engine_(engine) {
  const std::lock_guard lock(engine_.restart_delay_mutex_);
  ++engine_.restart_delay_cuts_;
  engine_.restart_delay_cut_.notify_all();
}

NativeLivePusher::RestartDelayCut::~RestartDelayCut() {
  const std::lock_guard lock(engine_.restart_delay_mutex_);
  --engine_.restart_delay_cuts_;
}

int NativeLivePusher::ReconnectPush(const std::string& url) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (!pushing_) return Refuse(LS_ERROR, "ReconnectPush return invalid state");
    const auto pusher = plugins().pusher;
    if (TransportOf(url) != pusher->transport()) {
      return Refuse(LS_ERROR, "ReconnectPush return invalid param", kErrInvalidParam);
    }
    if (url != push_url()) NEXO_LOG(LS_ERROR) << "url is not equal push_url_";
    Update([&](Shared& shared) {
      shared.push_url = url;
      shared.reconnect_answer = {};
    });
    return Logged(LS_VERBOSE, "ReconnectPush return ", Normalize(pusher->Reconnect(url)));
  });
}

// ---- Pause: the picture stands still, and the sound goes on ----

int NativeLivePusher::Pause() {
  NEXO_LOG(LS_INFO) << "PausePush()";
  return Invoke(NEXO_FROM_HERE, [this] {
    if (const int refusal = CheckVideo(LS_WARNING, "PausePush return invalid param"))
      return refusal;
    const auto render = plugins().render;
    if (!render) return Refuse(LS_WARNING, "video_render is null");

    NEXO_LOG(LS_VERBOSE) << "video capture pause";
    if (const int result = pauseVideoCapture(); result != kOk) {
      return Logged(LS_ERROR, "pause video capture return ", result);
    }
    render->SetPaused(true);
    render->DisplayPushImage(/*pause=*/true, /*network_poor=*/false);
    paused_ = true;
    PostEvent(avcore::kEventPushPaused);
    bitrate_monitor_.Reset();
    return Logged(LS_VERBOSE, "PausePush() return ", kOk);
  });
}

int NativeLivePusher::Resume() {
  NEXO_LOG(LS_INFO) << "ResumePush";
  return Invoke(NEXO_FROM_HERE, [this] {
    if (!paused_) return Refuse(LS_WARNING, "ResumePush return invalid param");
    const PluginSlots slots = plugins();
    if (pushing_) slots.video_encoder->SwitchEncoderType(config().encoderMode == 0 ? 1 : 0);
    if (const int result = ResumePicture(); result != kOk) {
      paused_ = true;
      return Logged(LS_ERROR, "ResumePush result ", result);
    }
    PostEvent(avcore::kEventPushResumed);
    if (pushing_) bitrate_monitor_.Bind(slots.pusher);
    return Logged(LS_VERBOSE, "ResumePush result ", kOk);
  });
}

int NativeLivePusher::ResumePicture() {
  const auto render = plugins().render;
  render->DisplayPushImage(false, false);
  render->SetPaused(false);
  paused_ = false;
  return resumeVideoCapture();
}

}  // namespace engine
