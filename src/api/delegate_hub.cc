#include "api/delegate_hub.h"

#include "api/errors.h"
#include "api/media_conversion.h"
#include "core/event_codes.h"
#include "engine/native_live_pusher.h"

namespace nexo::api {
namespace {

using Errors = NexoLivePusherErrorDelegate;
using Info = NexoLivePusherInfoDelegate;
using Network = NexoLivePusherNetworkDelegate;
using Music = NexoLivePusherBGMDelegate;
using Snapshots = NexoLivePusherSnapshotDelegate;
using Filter = NexoLivePusherCustomFilterDelegate;
using Detector = NexoLivePusherCustomDetectorDelegate;
using AudioSamples = NexoLivePusherAudioSampleDelegate;

thread_local bool in_pipeline_callback = false;

// The hub behind a callback's context, with the thread marked until the end of the statement.
class PipelineCall {
 public:
  explicit PipelineCall(void* context) : hub_(static_cast<DelegateHub*>(context)) {}
  ~PipelineCall() { in_pipeline_callback = was_inside_; }

  DelegateHub* operator->() const { return hub_; }

 private:
  DelegateHub* const hub_;
  const bool was_inside_ = std::exchange(in_pipeline_callback, true);
};

}  // namespace

bool DelegateHub::InPipelineCallback() { return in_pipeline_callback; }

void DelegateHub::Attach(engine::NativeLivePusher& engine) {
  engine_ = &engine;
  AttachFilter();
  AttachDetector();
  engine.SetAudioSampleCallback(
      [](void* data, int samples_per_channel, int, int channels, int sample_rate, void* context) {
        const std::span samples(static_cast<int16_t*>(data),
                                static_cast<size_t>(samples_per_channel) * channels);
        PipelineCall(context)->Notify(
            &AudioSamples::onAudioSampleCallback,
            NexoLivePusherAudioDataSample{samples, sample_rate, channels});
      },
      this);
  // Saving a picture takes time that the render thread does not have.
  engine.SetSnapshotCallback(
      [](std::shared_ptr<wend::VideoFrame> frame, void* context) {
        auto* const hub = static_cast<DelegateHub*>(context);
        hub->engine_->Post(NEXO_FROM_HERE,
                           [hub, frame] { hub->Notify(&Snapshots::onSnapshot, ToImage(*frame)); });
      },
      this);
}

void DelegateHub::AttachFilter() {
  engine_->SetCustomFilterCallbacks(
      this, [](void* context, void* gl) { PipelineCall(context)->Notify(&Filter::onCreate, gl); },
      [](int texture, int width, int height, void*, void* context) {
        PipelineCall(context)->With<Filter>(
            [&](Filter& filter) { texture = filter.onProcess(texture, width, height); });
        return texture;
      },
      [](void* context) { PipelineCall(context)->Notify(&Filter::onDestory); },
      // Without a delegate the texture comes back as it went.
      [](void* context) { return !static_cast<DelegateHub*>(context)->Has<Filter>(); },
      [](int level, void* context) {
        PipelineCall(context)->Notify(&Filter::onProcessorShort, level);
      });
}

void DelegateHub::AttachDetector() {
  engine_->SetCustomDetectorCallbacks(
      this, [](void* context) { PipelineCall(context)->Notify(&Detector::onCreateDetector); },
      [](uint8_t* data, int width, int height, int rotation, int, void*, void* context) {
        PipelineCall(context)->Notify(&Detector::onDetectorProcess, data, width, height, rotation);
        return intptr_t{0};
      },
      [](void* context) { PipelineCall(context)->Notify(&Detector::onDestoryDetector); },
      // Without a delegate no picture is looked at, so none need be made for it.
      [](void* context) { return static_cast<DelegateHub*>(context)->Has<Detector>(); });
}

void DelegateHub::DropListeners() {
  Set<Errors>({});
  Set<Info>({});
  Set<Network>({});
  Set<Music>({});
  Set<Snapshots>({});
  Set<AudioSamples>({});
}

void DelegateHub::DropAll() {
  const std::lock_guard lock(mutex_);
  delegates_ = {};
}

void DelegateHub::Dispatch(int32_t code, const avcore::LivePusherCallbackData& data) {
  using namespace avcore;
  switch (int64_t{static_cast<uint32_t>(code)}) {
    // clang-format off
    case kEventPreviewStarted:      return Notify(&Info::onPreviewStarted);
    case kEventFirstFrameRendered:  return Notify(&Info::onFirstFramePreviewed);
    case kEventPreviewStopped:      return Notify(&Info::onPreviewStopped);
    case kEventPushStarted:         return Notify(&Info::onPushStarted);
    case kEventFirstFrameSent:      return Notify(&Info::onFirstFramePushed);
    case kEventPushPaused:          return Notify(&Info::onPushPaused);
    case kEventPushResumed:         return Notify(&Info::onPushResumed);
    case kEventPushRestarted:       return Notify(&Info::onPushRestarted);
    case kEventPushStopped:         return Notify(&Info::onPushStopped);
    case kEventFrameRateChanged:    return Notify(&Info::onAdjustFps, data.param1, data.param2);
    case kEventResolutionChanged:
      return Notify(&Info::onAdjustResolution, data.param3, data.param4);
    case kEventBitrateAdjusted:
      return Notify(&Info::onAdjustBitrate, data.param1 / 1000, data.param2 / 1000);
    case kEventRealtimeTargetChanged:
      return Notify(&Info::onExternEncoderBitrate, data.param1);
    case kEventVideoOutputAttached:
      return Notify(&Info::onGLContextReady, reinterpret_cast<void*>(data.param6));
    case kEventVideoOutputReleased: return Notify(&Info::onGLContextReleased);

    case kEventConnectionLost:      return Notify(&Network::onConnectionLost);
    case kEventReconnectStarted:    return Notify(&Network::onReconnectStart);
    case kEventReconnectSucceeded:  return Notify(&Network::onReconnectSuccess);
    case kErrReconnectFailed:
      return Notify(&Network::onReconnectError, WithServerAnswer(code, data));
    case kErrNetworkTooPoor:        return Notify(&Network::onNetworkPoor);
    case kEventNetworkRecovered:    return Notify(&Network::onNetworkRecovery);
    case kErrSendTimeout:           return Notify(&Network::onSendDataTimeout);
    case kEventSeiSent:             return Notify(&Network::onSendSeiMessage);
    case kEventFramesDropped:
      return Notify(&Network::onPacketsDropped, data.param1 - data.param2,
                    data.param3 - data.param4);

    case kEventBgmOpened:           return Notify(&Music::onStarted);
    case kEventBgmStopped:          return Notify(&Music::onStoped);
    case kEventBgmPaused:           return Notify(&Music::onPaused);
    case kEventBgmResumed:          return Notify(&Music::onResumed);
    case kEventBgmProgress:         return Notify(&Music::onProgress, data.param1, data.param2);
    case kEventBgmCompleted:        return Notify(&Music::onCompleted);
    case kErrBgmOpen:               return Notify(&Music::onOpenFailed);

    case kErrLowPerformance:
    case kErrBitrateControlFailed:
    case kErrRenderEmptyFrame:
    case kErrRealtimeWrongState:    return Notify(&Errors::onSDKError, ErrorOf(code));
      // clang-format on
  }
  if (IsConnectError(code)) Notify(&Network::onConnectFail, WithServerAnswer(code, data));
  if (IsDeviceError(code)) Notify(&Errors::onSystemError, WithServerAnswer(code, data));
}

}  // namespace nexo::api
