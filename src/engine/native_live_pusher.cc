// NativeLivePusher: from construction to destruction.

#include "engine/native_live_pusher.h"

#include "core/biz_event.h"
#include "core/event_codes.h"
#include "core/quality_presets.h"

namespace engine {
namespace {

constexpr int kLooperIntervalMs = 1000;

}  // namespace

NativeLivePusher::NativeLivePusher(PusherFactory make_pusher)
    : make_pusher_(std::move(make_pusher)),
      task_queue_(avcore::SerialTaskQueue::Create("live_pusher_tid")),
      custom_filter_(std::make_shared<avcore::CustomFilter>()),
      custom_detector_(std::make_shared<avcore::CustomDetector>()),
      audio_data_observer_(std::make_shared<avcore::AudioDataObserverCallback>()),
      snapshot_callback_(std::make_shared<SnapshotCallback>()) {
  avcore::SetCurrentMicroCore(micro_core_);
  NEXO_LOG(LS_INFO) << "create native live pusher=" << this << ", task.queue=" << task_queue_.get();
}

// The order matters. `UnInit` needs the queue running, and the flush and stop come next so that no
// task can touch the plugins afterwards. `UnInit` refuses if the pusher was never initialized,
// which is why the plugins are destroyed here once more; with empty slots that does nothing.
NativeLivePusher::~NativeLivePusher() {
  avcore::ClearCurrentMicroCore(micro_core_);
  UnInit();
  task_queue_->Flush(/*commands=*/true, /*data=*/true);
  task_queue_->Stop();
  DestroyAllPlugins();
  micro_core_.UnlinkAll();
  NEXO_LOG(LS_INFO) << "release native pusher=" << this;
}

// Waits for the task and returns its result, or kErrFailed if the queue could not run it. Because
// the caller waits, tasks may capture locals by reference.
int NativeLivePusher::Invoke(const rtc::Location& location, const std::function<int()>& task) {
  return task_queue_->InvokeOr(location, kErrFailed, task);
}

// Does not hand back the task's result. The task can outlive the caller's frame, so it must own
// what it captures.
int NativeLivePusher::Post(const rtc::Location& location, std::function<void()> task) {
  return task_queue_->Post(location, "NativeLivePusher", std::move(task));
}

int NativeLivePusher::CheckVideo(rtc::LoggingSeverity severity, std::string_view refusal) const {
  if (!IsPreviewing()) return Refuse(severity, refusal);
  // An audio-only configuration is refused without a log line, unlike a missing preview.
  return config().audioOnly ? kErrInvalidState : kOk;
}

int NativeLivePusher::CheckAudio(rtc::LoggingSeverity severity, std::string_view refusal) const {
  if (!IsPreviewing()) return Refuse(severity, refusal);
  return config().videoOnly ? kErrInvalidState : kOk;
}

std::shared_ptr<avcore::VideoRenderPlugin> NativeLivePusher::RenderFor(
    rtc::LoggingSeverity severity, std::string_view refusal) const {
  // Null stands for every refusal: no preview, audio only, or no renderer. Callers turn it into
  // kErrInvalidState. The returned pointer keeps the renderer alive while they use it.
  if (CheckVideo(severity, refusal) != kOk) return nullptr;
  auto render = plugins().render;
  if (!render) Refuse(severity, refusal);
  return render;
}

std::shared_ptr<avcore::AudioProcessPlugin2> NativeLivePusher::MixerFor(
    std::string_view refusal) const {
  return CheckAudio(LS_WARNING, refusal) == kOk ? plugins().audio_process : nullptr;
}

// The configuration as the push will have it: the output size is the push's own.
std::string NativeLivePusher::DumpAsPushed(avcore::LivePusherConfig config) {
  // Works on its own copy, with the same normalization that `Initialize` applies to the stored
  // configuration, so the log shows the values in use.
  avcore::NormalizeConfig(config);
  return avcore::DumpConfig(config);
}

int NativeLivePusher::InitWithConfig(const avcore::LivePusherConfig& config,
                                     const DeviceNames& devices,
                                     avcore::LivePusherEventCallback callback, void* context) {
  NEXO_LOG(LS_INFO) << "sdk version=" << GetSdkVersion() << ", pusher.obj=" << this
                    << ", do init with config= " << DumpAsPushed(config);
  if (!callback) return Refuse(LS_ERROR, "initial with empty callback", kErrInvalidParam);
  return Invoke(NEXO_FROM_HERE, [&] {
    if (IsInitialized()) return Refuse(LS_ERROR, "initial, but status is illegal .");
    InitEventNotify(callback, context);
    const int result = Initialize(config, devices, [this] { return BuildCameraGraph(); });
    if (result == kOk) NEXO_LOG(LS_INFO) << "pusher init with config success, obj" << this;
    return result;
  });
}

// What both modes do around the making of their plugins.
int NativeLivePusher::Initialize(const avcore::LivePusherConfig& config, const DeviceNames& devices,
                                 const std::function<int()>& build_graph) {
  devices_ = devices;
  // Stored and normalized before anything else reads it: `SetQualityMode` looks up its preset by
  // the encoded size, and both graph builders ask `config()`.
  Update([&](Shared& shared) {
    shared.config = config;
    avcore::NormalizeConfig(shared.config);
  });
  InitCloudConfig();
  crash_manager_.emplace().Init();
  bitrate_monitor_ = {};
  SetQualityMode(config.qualityMode);

  // On failure the state has not moved on, so the pusher can be initialized again. The builders
  // may return halfway, since whatever they have made is destroyed here.
  if (const int result = build_graph(); result != kOk) {
    DestroyAllPlugins();
    return result;
  }
  // Set only once the whole graph stands, and before the event and the first tick, so that both
  // find an initialized pusher.
  state_ = State::kInitialized;
  PostEvent(avcore::kEventInitialized);
  task_queue_->StartLooperTask(
      kLooperIntervalMs, [this] { OnLooperTick(); }, NEXO_FROM_HERE);
  return kOk;
}

int NativeLivePusher::BuildCameraGraph() {
  stream_mode_ = false;
  // Comes first because `OpenAudioDevice` links the device to this plugin.
  EnsurePlugin(&PluginSlots::audio_process, avcore::kAudioProcessPluginId);
  if (const int result = OpenAudioDevice("InitWithConfig"); result != kOk) return result;

  EnsurePlugin(&PluginSlots::capture, avcore::kCaptureVideoPluginId);
  EnsurePlugin(&PluginSlots::live_player, avcore::kLivePlayerPluginId);
  EnsurePlugin(&PluginSlots::render, avcore::kVideoRenderPluginId);
  EnsurePlugin(&PluginSlots::detect, avcore::kVideoDetectPluginId);
  EnsurePlugin(&PluginSlots::audio_encoder, avcore::kAudioEncoderPluginId);
  EnsurePlugin(&PluginSlots::video_encoder, avcore::kVideoEncoderPluginId);
  if (const int result = LinkVideoChain(/*to_encoder=*/false); result != kOk) {
    return Logged(LS_ERROR, "InitWithConfig() LinkSourceDest is fail. ret ", result);
  }
  if (config().requireGLSharedContext) InitVideoRender(/*display=*/true);
  return kOk;
}

// The microphone and the speaker run from here until `UnInit`.
int NativeLivePusher::OpenAudioDevice(const std::string& caller) {
  const auto device = EnsurePlugin(&PluginSlots::audio_device, avcore::kAudioDevicePluginId);
  // Registered before capturing starts, so that the observer is in place for the first sound.
  device->RegisterAudioDataObserver(audio_data_observer_);
  if (const int result = InitAudioCapture(); result != kOk) {
    UninitAudioCapture();
    return Logged(LS_ERROR, caller + " InitAudioCapture return ", result);
  }
  if (const int result = StartAudioCapture(); result != kOk) {
    StopAudioCapture();
    return Logged(LS_ERROR, caller + " StartAudioCapture return ", result);
  }
  // Linked last, so a device that failed to start is never connected to the processing.
  micro_core_.LinkSourceDest(device, plugins().audio_process);
  return kOk;
}

// Takes the rates that `mode` has for the encoded size, if it has any.
void NativeLivePusher::SetQualityMode(int mode) {
  // The mode is stored even when no preset fits the size; the rates then stay as configured. With
  // a preset, all four are replaced, including any that the application had set.
  const auto preset = Update([mode](Shared& shared) {
    avcore::LivePusherConfig& config = shared.config;
    config.qualityMode = mode;
    const auto found =
        avcore::FindQualityPreset(mode, config.videoEncodingWidht, config.videoEncodingHeight);
    if (found) {
      config.fps = found->fps;
      config.maxBitrate = found->max_kbps;
      config.minBitrate = found->min_kbps;
      config.initialBitrate = found->initial_kbps;
    }
    return found;
  });
  RefreshBitrateMonitor();
  if (!preset) return;

  NEXO_LOG(LS_INFO) << "et quality.mode=" << mode << ", max.bit=" << preset->max_kbps
                    << ", min.bit=" << preset->min_kbps << ", init.bit=" << preset->initial_kbps
                    << ", fps=" << preset->fps << ", pushing.flag=" << pushing_;
  // Without a push, the new rates just wait in the configuration; the camera is not touched.
  if (!pushing_) return;
  NEXO_LOG(LS_INFO) << "set  adjust fps=" << preset->fps;
  // The push now wants this rate: what the camera gives beyond it is not lost.
  if (const auto capture = plugins().capture) capture->SetPushFrameRate(preset->fps);
  SetCaptureFrameRate(preset->fps);
}

int NativeLivePusher::UnInit() {
  return Invoke(NEXO_FROM_HERE, [this] {
    if (!IsInitialized()) return Refuse(LS_ERROR, "UnInit return invalid state");
    NEXO_LOG(LS_VERBOSE) << "UnInit";
    stopBGMInternal();
    LogIfFailed("UnInit StopAudioCapture return ", StopAudioCapture());
    LogIfFailed("UnInit UninitAudioCapture return ", UninitAudioCapture());
    // Stopping the preview needs the plugins, so it comes before they are destroyed.
    if (IsPreviewing()) StopPreviewInternal();
    NEXO_LOG(LS_VERBOSE) << "uninit UnregService";
    // Not null here: both graph builders create this plugin before the state can become
    // initialized.
    plugins().audio_process->Destroy();

    // The state drops before the plugins go, so that a call from another thread is refused instead
    // of finding a graph half taken down.
    state_ = State::kCreated;
    DestroyAllPlugins();
    custom_filter_->ResetUserDataPtr();
    custom_detector_->ResetUserDataPtr();
    preview_target_ = {};
    NEXO_LOG(LS_VERBOSE) << "UnInit return NEXO_COMMON_RETURN_SUCCESS";
    return kOk;
  });
}

// Called after a failed build, by `UnInit` and by the destructor, so it must bear being repeated.
// The slots are emptied in one step and the plugins shut down outside `Update`, so other threads
// see either the full set or none. A plugin is freed when the last copy of its pointer is gone.
void NativeLivePusher::DestroyAllPlugins() {
  const PluginSlots slots =
      Update([](Shared& shared) { return std::exchange(shared.plugins, {}); });
  for (const Plugin& plugin : slots.All()) plugin->CommonUninit();
  video_chain_.clear();
  render_inited_ = false;
  crash_manager_.reset();
}

}  // namespace engine
