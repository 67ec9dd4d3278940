#include "api/push_session.h"

#include <utility>

#include "api/app_info.h"
#include "api/config_conversion.h"
#include "api/errors.h"
#include "api/media_conversion.h"
#include "core/event_codes.h"

namespace nexo::api {
namespace {

using engine::kErrInvalidState;
using engine::kOk;
using State = engine::NativeLivePusher::State;

constexpr int kMixVideoFps = 25;

}  // namespace

PushSession::PushSession(engine::PusherFactory make_pusher) : engine_(std::move(make_pusher)) {
  delegates_.Attach(engine_);
}

PushSession::~PushSession() { Close(); }

NexoLivePushError PushSession::Init(const NexoLivePushConfig& config) {
  if (NexoLivePushError error = CheckConfig(config)) {
    error.description.insert(0, "Pusher Init Param Error: ");
    return error;
  }
  return CallOnQueue("initWithConfig", [this, config] {
    if (engine_.state() != State::kCreated) return kErrInvalidState;
    PublishCommonParams();
    const engine::DeviceNames devices = {.cameras = {config.frontCamera, config.backCamera},
                                         .sound = {config.microphone, config.speaker}};
    const auto init = config.externMainStream ? &engine::NativeLivePusher::InitStream
                                              : &engine::NativeLivePusher::InitWithConfig;
    const int result =
        (engine_.*init)(ToEngineConfig(config), devices, NexoLivePusherEventCallback, this);
    if (result != kOk) return result;
    reporter_.Start(config);
    if (config.externVideoEncoded) engine_.SetIosScreenPusherFlag();
    const std::lock_guard lock(mutex_);
    config_ = config;
    return kOk;
  });
}

void PushSession::Close() {
  engine_.InterruptConnect();
  const engine::NativeLivePusher::RestartDelayCut cut(engine_);
  // The events of the calls that came before reach the application; none of what follows does.
  engine_.Invoke(NEXO_FROM_HERE, [] { return kOk; });
  engine_.ClearEventContext();
  reporter_.Stop();
  delegates_.DropListeners();
  engine_.Invoke(NEXO_FROM_HERE, [this] {
    if (std::exchange(closed_, true) || engine_.state() == State::kCreated) return kOk;
    return input_mode().external ? engine_.DestroyStream() : engine_.UnInit();
  });
}

std::optional<NexoLivePushConfig> PushSession::config() const {
  const std::lock_guard lock(mutex_);
  return config_;
}

PushSession::InputMode PushSession::input_mode() const {
  const std::lock_guard lock(mutex_);
  if (!config_) return {};
  return {config_->externMainStream, config_->externVideoEncoded, config_->externVideoFormat,
          config_->orientation};
}

// ---- Running operations ----

NexoLivePushError PushSession::Call(const char* name, Operation operation) {
  if (!MustNotWait()) return Describe(name, operation());
  Defer(name, std::move(operation));
  return {};
}

bool PushSession::MustNotWait() const {
  return DelegateHub::InPipelineCallback() || engine_.IsCallbackInsideTask();
}

NexoLivePushError PushSession::CallOnQueue(const char* name, Operation operation) {
  return Call(name, [this, operation = std::move(operation)] {
    return engine_.Invoke(NEXO_FROM_HERE, operation);
  });
}

void PushSession::Defer(const char* name, Operation operation) {
  engine_.Post(NEXO_FROM_HERE, [this, name, operation = std::move(operation)] {
    if (closed_) return;
    deferred_ = true;
    const int result = operation();
    deferred_ = false;
    const bool has_own_event =
        IsDeviceError(result) || IsConnectError(result) || result == avcore::kErrReconnectFailed;
    if (result == kOk || has_own_event) return;
    delegates_.Notify(&NexoLivePusherErrorDelegate::onSDKError, Describe(name, result));
  });
}

NexoIdResult PushSession::CallForId(const char* name, const Operation& operation) {
  if (MustNotWait()) {
    return {.error = {NexoErrorCode::kWrongState,
                      std::string(name) + (DelegateHub::InPipelineCallback()
                                               ? " cannot be called from inside the pipeline."
                                               : " cannot be called while the push connects.")}};
  }
  const int result = engine_.Invoke(NEXO_FROM_HERE, operation);
  return result >= 0 ? NexoIdResult{result} : NexoIdResult{.error = Describe(name, result)};
}

NexoLivePushError PushSession::Describe(const char* name, int result) const {
  if (result == kOk) return {};
  if (result == kErrInvalidState) {
    return {NexoErrorCode::kWrongState,
            std::string(name) + " is not possible while the pusher is " + DescribeState() + "."};
  }
  NexoLivePushError error = ErrorOf(result);
  if (IsConnectError(result)) {
    const std::lock_guard lock(mutex_);
    error = WithServerAnswer(result, connect_answer_);
  } else if (result == avcore::kErrReconnectFailed) {
    const std::lock_guard lock(mutex_);
    error = WithServerAnswer(result, reconnect_answer_);
  }
  error.description.insert(0, std::string(name) + ": ");
  return error;
}

NexoLivePushError PushSession::RefuseInput(const char* name, std::string_view cause) const {
  NexoLivePushError error = Describe(name, kErrInvalidState);
  if (config()) error.description.insert(error.description.size() - 1, ": " + std::string(cause));
  return error;
}

std::string PushSession::DescribeState() const {
  const std::optional<NexoLivePushConfig> config = this->config();
  if (!config) return "not initialised";
  std::string text = engine_.is_paused()                     ? "paused"
                     : engine_.is_pushing()                  ? "pushing"
                     : engine_.state() == State::kPreviewing ? "previewing without a push"
                                                             : "initialised without a preview";
  if (config->audioOnly) text += ", with audioOnly";
  if (config->videoOnly) text += ", with videoOnly";
  if (config->externMainStream) text += ", with externMainStream";
  if (config->externVideoEncoded) text += " and externVideoEncoded";
  if (engine_.is_pushing() && !config->audioOnly && !engine_.HasRenderer()) {
    text += "; whatever draws needs startPreview before the push";
  }
  return text;
}

// ---- Preview and push ----

int PushSession::StartPreview(engine::PreviewTarget target, bool camera_with_push) {
  reporter_.Action("startPreview", {{"sync", PushReporter::Text(!deferred_)}});
  return input_mode().external ? engine_.StartPreviewStream(std::move(target))
                               : engine_.StartPreview(std::move(target), camera_with_push);
}

int PushSession::StopPreview() {
  reporter_.Action("stopPreview");
  RemoveAllMixVideos();
  overlays_.clear();
  preview_belongs_to_push_ = false;
  falling_back_ = false;
  return input_mode().external ? engine_.StopPreviewStream() : engine_.StopPreview();
}

int PushSession::StartPush(const std::string& url, const std::string& fallback_url) {
  if (engine_.is_pushing()) return engine::kErrAlreadyPushing;
  if (engine_.state() != State::kPreviewing) {
    // The camera that the push starts gives the push its first picture.
    if (const int result = NeedsRenderer() ? StartPreview({}, /*camera_with_push=*/true) : kOk;
        result != kOk) {
      return result;
    }
    preview_belongs_to_push_ = true;
  }
  fallback_url_ = fallback_url;
  reporter_.PushStarting(url);
  reporter_.Action("startPush");
  return Connect(url);
}

// The application's own pictures can go straight to the encoder, which costs far less.
bool PushSession::NeedsRenderer() const {
  const avcore::LivePusherConfig config = engine_.config();
  return !input_mode().external || config.orientaion != 0 || config.pushMirror ||
         config.enableAutoResolution;
}

int PushSession::Connect(const std::string& url) {
  return ConfirmConnected(input_mode().external ? engine_.StartPushStream(url)
                                                : engine_.StartPush(url));
}

// The engine keeps a push whose connection has failed; the application gets a clean failure.
int PushSession::ConfirmConnected(int start_result) {
  const int result = start_result != kOk ? start_result : engine_.connect_result();
  {
    const std::lock_guard lock(mutex_);
    connect_answer_ =
        start_result == kOk ? engine_.connect_answer() : avcore::LivePusherCallbackData{};
  }
  if (result != kOk) EndPushAndItsPreview();
  return result;
}

int PushSession::StopPush() {
  if (!engine_.is_pushing()) return kErrInvalidState;
  reporter_.ActionWithTotals("stopPush");
  EndPushAndItsPreview();
  return kOk;
}

void PushSession::EndPushAndItsPreview() {
  falling_back_ = false;
  if (engine_.is_pushing()) input_mode().external ? engine_.StopPushStream() : engine_.StopPush();
  if (preview_belongs_to_push_) StopPreview();
}

int PushSession::Pause() {
  // Encoded video does not pass the renderer, which is what pauses.
  if (!engine_.is_pushing() || engine_.is_paused() || input_mode().encoded) return kErrInvalidState;
  reporter_.Paused();
  return engine_.Pause();
}

int PushSession::Resume() {
  const int result = engine_.Resume();
  if (result == kOk) reporter_.Resumed();
  return result;
}

int PushSession::Restart(int delay_ms) {
  // The engine remembers the URL, and would go live again after the application's stop.
  if (!engine_.is_pushing()) return kErrInvalidState;
  reporter_.Action("restartPush", {{"sync", PushReporter::Text(!deferred_)}});
  RemoveAllMixVideos();
  const int result = engine_.Restart(delay_ms);
  if (engine_.state() != State::kPreviewing) overlays_.clear();
  for (const auto& [setting, overlay] : overlays_) overlay();
  return ConfirmConnected(result);
}

int PushSession::Reconnect(const std::string& url) {
  reporter_.Action("reconnect");
  const int result = engine_.ReconnectPush(url.empty() ? engine_.push_url() : url);
  if (result != engine::kErrFailed && result != avcore::kErrReconnectFailed) return result;
  const std::lock_guard lock(mutex_);
  reconnect_answer_ = engine_.reconnect_answer();
  return avcore::kErrReconnectFailed;
}

// ---- Additions to the picture ----

int PushSession::AddOverlay(Operation overlay, std::string_view setting) {
  const int result = overlay();
  if (result != kOk) return result;
  if (!setting.empty())
    std::erase_if(overlays_, [&](const auto& old) { return old.first == setting; });
  overlays_.emplace_back(setting, std::move(overlay));
  return kOk;
}

int PushSession::AddMixVideo(const NexoMixVideoStream& stream) {
  const auto [x, y, width, height] = stream.rect;
  const int id = engine_.AddMixVideoStream({.source = {.width = stream.width,
                                                       .height = stream.height,
                                                       .fps = kMixVideoFps,
                                                       .format = PipelineFormatOf(stream.format)},
                                            .rect = {x, y, width, height}});
  const std::lock_guard lock(mutex_);
  if (id >= 0) mix_video_formats_[id] = stream.format;
  return id;
}

int PushSession::RemoveMixVideo(int id) {
  std::unique_lock lock(mutex_);
  if (mix_video_formats_.erase(id) == 0) return engine::kErrInvalidParam;
  lock.unlock();
  return engine_.RemoveMixVideoStream(id);
}

// Their views go with the renderer's canvas.
void PushSession::RemoveAllMixVideos() {
  std::unique_lock lock(mutex_);
  const auto streams = std::exchange(mix_video_formats_, {});
  lock.unlock();
  for (const auto& [id, format] : streams) engine_.RemoveMixVideoStream(id);
}

std::optional<NexoPixelFormat> PushSession::MixVideoFormat(int id) const {
  const std::lock_guard lock(mutex_);
  const auto found = mix_video_formats_.find(id);
  return found == mix_video_formats_.end() ? std::nullopt : std::optional(found->second);
}

// ---- Events ----

void PushSession::NexoLivePusherEventCallback(int32_t code, avcore::LivePusherCallbackData& data,
                                              void* context) {
  static_cast<PushSession*>(context)->OnEvent(code, data);
}

void PushSession::OnEvent(int32_t code, const avcore::LivePusherCallbackData& data) {
  const int64_t event = static_cast<uint32_t>(code);
  reporter_.OnEvent(code, data);
  if (event == avcore::kErrFallbackToRtmp) return wendDownToRTMP(data);
  if (event == avcore::kEventPushStopped && falling_back_) return;
  if (event == avcore::kEventPushStarted) falling_back_ = false;
  delegates_.Dispatch(code, data);
}

// The delegates come last, because they may do anything to the pusher.
void PushSession::wendDownToRTMP(const avcore::LivePusherCallbackData& data) {
  using Network = NexoLivePusherNetworkDelegate;
  if (!engine_.is_pushing() ||
      engine::TransportOf(engine_.push_url()) != engine::Transport::kRealtime) {
    return;
  }
  if (fallback_url_.empty()) {
    EndPushAndItsPreview();
    return delegates_.Notify(&Network::onConnectFail,
                             WithServerAnswer(avcore::kErrFallbackToRtmp, data));
  }
  engine_.StopPush();
  falling_back_ = true;
  const int result = Connect(fallback_url_);
  delegates_.Notify(&Network::onFallbackToRtmp);
  if (result != kOk && !IsConnectError(result)) {
    delegates_.Notify(&Network::onConnectFail, ErrorOf(result));
  }
}

}  // namespace nexo::api
