/*
 * Runs one audio device module for the plugin, and carries sound between it and the registered
 * transport and observer. The device operations pass through `OnDeviceThread`, so that the module
 * is created, driven and released on `device_thread_`. `CaptureInit` takes the capture and playout
 * states out of `kClosed`, the start and stop calls move them between `kStarted` and `kStopped`,
 * and `ReleaseModule` closes both. The data callbacks take their receivers under `mutex_` and call
 * them without it. A failure to open or start a direction is both returned and sent out as a
 * `CaptureEventNotifyReq`.
 */
#include "audio/device/audio_device_plugin.h"

#include <algorithm>
#include <cinttypes>
#include <span>
#include <string>
#include <utility>

#include "audio/device/audio_device_impl.h"
#include "base/logging.h"
#include "core/biz_event.h"
#include "core/cloud_config.h"
#include "core/event_codes.h"
#include "core/time_helpers.h"
#include "os/clock.h"

namespace avcore {
namespace {

constexpr char kTag[] = "audio_device";
constexpr int64_t kRateWindowUs = 1'000'000;

rtmedia::AudioDeviceConfig ModuleConfigFor(const AudioDeviceConfig& config) {
  rtmedia::AudioDeviceConfig module;
  module.enable_voip_mode = config.audio_scene == AudioDeviceConfig::kVoipScene;
  // Only a channel count of exactly 2 turns stereo on, and then for both directions at once.
  module.enable_stereo_capture = module.enable_stereo_render = config.channels == 2;
  module.devices = config.devices;

  // Kept before the field is overwritten, because it serves twice: as the default of the lookup
  // and as the value that the result is compared with.
  const int32_t default_sample_rate = module.audio_sample_rate;
  module.audio_mode = GetDeviceConfigInt("audioMode", module.audio_mode);
  module.audio_source = GetDeviceConfigInt("audioSource", module.audio_source);
  module.stream_type = GetDeviceConfigInt("streamType", module.stream_type);
  module.audio_sample_rate = GetDeviceConfigInt("audioSampleRate", default_sample_rate);
  // The flag alone is not enough: a configured rate equal to the module's default still counts as
  // not manual.
  module.manual_config_sample_rate = GetDeviceConfigBool("manualConfigSampleRate", false) &&
                                     module.audio_sample_rate != default_sample_rate;
  module.manual_config_audio_api_type = GetDeviceConfigBool("manualConfigAudioClass", false);
  module.audio_api_type = GetDeviceConfigBool("useJavaAudioClass", false) ? 0 : 1;
  module.manual_config_aec = GetDeviceConfigBool("manualConfigAEC", false);
  module.use_hardware_aec = GetDeviceConfigBool("useHardwareAEC", false);
  return module;
}

}  // namespace

AudioDevicePlugin::AudioDevicePlugin(MicroCoreHandler* handler, int id)
    : AudioPlugin(handler, id, kTag, "ac") {
  NEXO_LOGF(LS_DEBUG, kTag, "AudioDevicePlugin()");
  device_thread_.SetName("AudioDeviceModule");
  // The thread has to run before the first `Invoke`, and the destructor relies on it even if no
  // device was ever opened.
  device_thread_.Start();
}

AudioDevicePlugin::~AudioDevicePlugin() {
  NEXO_LOGF(LS_DEBUG, kTag, "AudioDevicePlugin)");
  // The module has to be released on its own thread, so this comes before the thread is stopped.
  // After an earlier `CommonUninit` there is no module left and the call does nothing.
  device_thread_.Invoke(NEXO_FROM_HERE, [this] { ReleaseModule(); });
  device_thread_.Stop();
}

int AudioDevicePlugin::CommonUninit() {
  const int result = AudioPlugin::CommonUninit();
  device_thread_.Invoke(NEXO_FROM_HERE, [this] { ReleaseModule(); });
  return result;
}

// Two nested calls: the inherited `Invoke` runs the outer lambda, which then waits for the device
// thread. Bodies such as that of `InitDevice` capture their arguments by reference and depend on
// this waiting.
template <typename Body>
int AudioDevicePlugin::OnDeviceThread(const rtc::Location& location, Body body) {
  return Invoke(location, [&] { return device_thread_.Invoke(location, body); });
}

int AudioDevicePlugin::InitDevice(const AudioDeviceConfig& config) {
  return OnDeviceThread(NEXO_FROM_HERE, [&] { return CaptureInit(config); });
}

int AudioDevicePlugin::UnInitDevice() {
  return OnDeviceThread(NEXO_FROM_HERE, [this] { return CaptureDestory(); });
}

int AudioDevicePlugin::StartCapture() {
  return OnDeviceThread(NEXO_FROM_HERE, [this] { return CaptureStart(); });
}

int AudioDevicePlugin::StopCapture() {
  return OnDeviceThread(NEXO_FROM_HERE, [this] { return CaptureStop(); });
}

int AudioDevicePlugin::StartPlayout() {
  return OnDeviceThread(NEXO_FROM_HERE, [this] { return PlayoutStart(); });
}

int AudioDevicePlugin::StopPlayout() {
  return OnDeviceThread(NEXO_FROM_HERE, [this] { return PlayoutStop(); });
}

int AudioDevicePlugin::RequestPlayout(PlayoutReason reason) {
  return OnDeviceThread(NEXO_FROM_HERE, [&] {
    // Noted before the start, so the reason stays set even if `PlayoutStart` fails. If playout is
    // already running, this only adds the reason.
    playout_reasons_ |= reason;
    return PlayoutStart();
  });
}

int AudioDevicePlugin::ReleasePlayout(PlayoutReason reason) {
  // With two reasons set, releasing one leaves the mask non-zero, so playout goes on and the
  // result is `kOk`. Releasing the last one stops it, which gives `kErrPlayoutWrongState` if it
  // was not running.
  return OnDeviceThread(NEXO_FROM_HERE,
                        [&] { return (playout_reasons_ &= ~reason) != 0 ? kOk : PlayoutStop(); });
}

int AudioDevicePlugin::ParamReq(const AudioParamReq& /*request*/) {
  return Invoke(NEXO_FROM_HERE,
                [&] { return capture_state_ == State::kClosed ? kErrCaptureWrongState : kOk; });
}

// In these three the former receiver ends outside the lock.
int AudioDevicePlugin::RegisterAudioTransport(std::shared_ptr<WENDAudioTransport> transport) {
  NEXO_LOGF(LS_DEBUG, kTag, "RegisterAudioTransport()");
  const std::lock_guard lock(mutex_);
  // The swap leaves the old transport in the parameter, which is destroyed after the guard. Its
  // destructor may therefore take `mutex_` again.
  transport_.swap(transport);
  return kOk;
}

int AudioDevicePlugin::RegisterAudioDataObserver(std::shared_ptr<AudioDataObserver> observer) {
  NEXO_LOGF(LS_DEBUG, kTag, "RegisterAudioDataObserver()");
  const std::lock_guard lock(mutex_);
  observer_.swap(observer);
  return kOk;
}

int AudioDevicePlugin::UnRegisterAudioDataObserver() {
  NEXO_LOGF(LS_DEBUG, kTag, "UnRegisterAudioDataObserver()");
  // Declared before the guard, so that it is destroyed after it.
  std::shared_ptr<AudioDataObserver> none;
  const std::lock_guard lock(mutex_);
  observer_.swap(none);
  return kOk;
}

int AudioDevicePlugin::CaptureInit(const AudioDeviceConfig& config) {
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureInit()");
  // While a device is open, a further call keeps the present module and ignores the new
  // configuration. `UnInitDevice` has to come first for the configuration to take effect.
  if (capture_state_ != State::kClosed) {
    NEXO_LOGF(LS_ERROR, kTag, "CaptureInit() return invalid state");
    return kOk;
  }
  // A module left by a failed attempt has taken that attempt's devices.
  ReleaseModule();
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureInit() create audio capture");
  module_ = rtmedia::AudioDeviceModuleImpl::Create(0, 0, &device_thread_, false);
  // The receivers and the configuration are handed over before `Init`, in the order that the
  // module's interface lays down.
  module_->RegisterAudioCallback(this);
  module_->SetAudioDeviceEventListener(this);
  if (config.session_operation_restriction != 0) {
    module_->SetAudioSessionOperationRestriction(config.session_operation_restriction);
  }
  module_->SetConfig(ModuleConfigFor(config));
  module_->Init();

  // On failure `module_` stays set while the state is still `kClosed`. `ReportRecordingFailure`
  // needs the module for the cause, and the next `CaptureInit` or `CaptureDestory` releases it.
  if (const int result = module_->InitRecording(); result != 0) {
    return ReportRecordingFailure(result);
  }
  // Set before playout is tried, so a failure there leaves capture usable. `PlayoutStart` is then
  // refused until the device has been closed and opened again.
  capture_state_ = State::kInitialized;
  if (const int result = module_->InitPlayout(); result != 0) {
    return ReportFailure(kErrPlayoutOpen, "StartPlayout() audio capture start", result);
  }
  playout_state_ = State::kInitialized;
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureInit() return NEXO_COMMON_RETURN_SUCCESS mode %d",
            config.audio_scene);
  return kOk;
}

int AudioDevicePlugin::CaptureStart() {
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureStart()");
  if (capture_state_ == State::kClosed) {
    NEXO_LOGF(LS_ERROR, kTag, "CaptureStart() return invalid state");
    return kErrCaptureWrongState;
  }
  if (capture_state_ == State::kStarted) {
    NEXO_LOGF(LS_DEBUG, kTag, "CaptureStart() already started");
    return kOk;
  }
  if (const int result = module_->StartRecording(); result != 0) {
    return ReportRecordingFailure(result);
  }
  NEXO_LOGF(LS_ERROR, kTag, "CaptureStart() audio capture start success");
  SendExternMsg(std::make_shared<CaptureEventNotifyReq>(kEventMicrophoneOpened));
  // Blocks can arrive as soon as recording has started, and they are measured whatever the state.
  // Clearing here starts the measurement afresh for this run.
  ClearCaptureRate();
  // From here on blocks go to the transport; those that came earlier reached only the observer and
  // the rate measurement.
  capture_state_ = State::kStarted;
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureStart() return %d", kOk);
  return kOk;
}

int AudioDevicePlugin::CaptureStop() {
  NEXO_LOGF(LS_INFO, kTag, "StopCapture()");
  if (capture_state_ != State::kStarted) {
    NEXO_LOGF(LS_DEBUG, kTag, "CaptureStop() return invalid state");
    return kErrCaptureWrongState;
  }
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureStop() stop audio capture");
  const int result = module_->StopRecording();
  ClearCaptureRate();
  // The state changes even if the module reports a failure, which the caller gets as the result.
  // It changes after the stop, so blocks that arrive during the stop still reach the transport.
  capture_state_ = State::kStopped;
  NEXO_LOGF(LS_INFO, kTag, "StopCapture() return %d", result);
  return result;
}

int AudioDevicePlugin::PlayoutStart() {
  NEXO_LOGF(LS_DEBUG, kTag, "StartPlayout()");
  if (playout_state_ == State::kClosed) {
    NEXO_LOGF(LS_ERROR, kTag, "StartPlayout() return invalid state");
    return kErrPlayoutWrongState;
  }
  if (playout_state_ == State::kStarted) {
    NEXO_LOGF(LS_DEBUG, kTag, "Playout() already started");
    return kOk;
  }
  // Repeated on every start, including the first one after `CaptureInit` has already initialised
  // playout.
  if (const int result = module_->InitPlayout(); result != 0) {
    return ReportFailure(kErrPlayoutOpen, "StartPlayout() init playout", result);
  }
  if (const int result = module_->StartPlayout(); result != 0) {
    return ReportFailure(kErrPlayoutOpen, "StartPlayout() audio capture start", result);
  }
  NEXO_LOGF(LS_ERROR, kTag, "StartPlayout() audio capture start success");
  SendExternMsg(std::make_shared<CaptureEventNotifyReq>(kEventMicrophoneOpened));
  playout_state_ = State::kStarted;
  NEXO_LOGF(LS_DEBUG, kTag, "StartPlayout() return %d", kOk);
  return kOk;
}

int AudioDevicePlugin::PlayoutStop() {
  NEXO_LOGF(LS_INFO, kTag, "StopPlayout()");
  if (playout_state_ != State::kStarted) {
    NEXO_LOGF(LS_DEBUG, kTag, "StopPlayout() return invalid state");
    return kErrPlayoutWrongState;
  }
  NEXO_LOGF(LS_DEBUG, kTag, "StopPlayout() stop audio capture");
  const int result = module_->StopPlayout();
  playout_state_ = State::kStopped;
  NEXO_LOGF(LS_INFO, kTag, "StopPlayout() return %d", result);
  return result;
}

int AudioDevicePlugin::CaptureDestory() {
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureDestory()");
  // Tests the module and not the state, so that a module left by a failed `CaptureInit` can be
  // released too.
  if (!module_) {
    NEXO_LOGF(LS_ERROR, kTag, "CaptureDestory() return invalid state");
    return kErrCaptureWrongState;
  }
  ReleaseModule();
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureDestory() return NEXO_COMMON_RETURN_SUCCESS");
  return kOk;
}

// Must run on the device thread, as the module requires of every call up to the last release. Does
// nothing without a module, so callers need not check.
void AudioDevicePlugin::ReleaseModule() {
  if (!module_) return;
  NEXO_LOGF(LS_DEBUG, kTag, "CaptureDestory() destory audio capture");
  // Both directions stop before the callback is removed, because the module lets the transport
  // change only while its direction is stopped.
  module_->StopPlayout();
  module_->StopRecording();
  module_->UnRegisterAudioCallback(this);
  module_->Terminate();
  module_ = nullptr;
  capture_state_ = State::kClosed;
  playout_state_ = State::kClosed;
}

// Recording takes the output device too, as the two directions share one unit: a speaker that
// cannot be had is told as the playout's failure, not the microphone's.
int AudioDevicePlugin::ReportRecordingFailure(int module_result) {
  if (module_->LastFailureIsTheOutputs()) {
    return ReportFailure(kErrPlayoutOpen, "StartPlayout() audio capture start", module_result);
  }
  return ReportFailure(kErrMicrophoneOpen, "CaptureStart() audio capture start", module_result);
}

int AudioDevicePlugin::ReportFailure(int code, const char* what, int module_result) {
  // Asked for right after the failed call, since the module keeps only the cause of the last
  // opening or start. It is logged before it is moved into the message.
  std::string cause = module_->LastFailure();
  NEXO_LOGF(LS_ERROR, kTag, "%s error, ret=%d %s", what, module_result, cause.c_str());
  SendExternMsg(std::make_shared<CaptureEventNotifyReq>(code, 0, std::move(cause)));
  // Callers get the plugin's own code; the module's result, such as -1, appears only in the log.
  return code;
}

int32_t AudioDevicePlugin::RecordedDataIsAvailable(
    const void* samples, size_t frames, size_t bytes_per_frame, size_t channels,
    uint32_t sample_rate, uint32_t /*total_delay_ms*/, int32_t /*clock_drift*/,
    uint32_t /*mic_level*/, bool /*key_pressed*/, uint32_t& /*new_mic_level*/) {
  ConsumeStateNotifier notifier = TrackProducedBlock();
  // The size is frames times bytes per frame, so `bytes_per_frame` must cover all channels: 480
  // frames of 16-bit stereo are 480 * 4 = 1920 bytes. The block is shared with the transport,
  // which may keep it after this callback has returned, when `samples` may be gone.
  const auto block =
      CopyAudioFrame({static_cast<const std::byte*>(samples), frames * bytes_per_frame},
                     {static_cast<int>(sample_rate), channels}, source_id_, GetNowUs());
  const avbase::AudioFrame& frame = *block->frame;
  // The observer comes before the state check, so it hears blocks even while the transport does
  // not.
  if (const auto observer = this->observer()) {
    observer->OnAudioData(frame.data(), frame.samples_per_channel(),
                          static_cast<int>(bytes_per_frame), frame.channels(), frame.sample_rate());
  }
  NEXO_LOGF(LS_VERBOSE, kTag,
            "CaptureAudioData: audioframe size %zu, samplerate %d channels %d, audioformat %d "
            "sample %d pts %" PRIu64,
            frame.size(), frame.sample_rate(), frame.channels(), static_cast<int>(frame.format()),
            frame.samples_per_channel(), frame.pts());
  MeasureCaptureRate(frames);
  // Returns with `notifier` unmarked, so the block does not count as consumed. A pending device
  // change also stays pending until capture is started.
  if (capture_state_ != State::kStarted) return 0;

  notifier.MarkConsumed();
  // Reading and clearing in one step lets exactly one block end the interruption that
  // `OnCollectAudioDeviceEvent` began. The transport hears of the end before it gets that block.
  const bool device_changed = reset_pending_.exchange(false);
  if (const auto transport = this->transport()) {
    if (device_changed) transport->OnCaptureInterrupt(false);
    transport->RecordedDataIsAvailable(block);
  }
  return 0;
}

int32_t AudioDevicePlugin::NeedMorePlayData(size_t frames, size_t bytes_per_frame, size_t channels,
                                            uint32_t sample_rate, void* samples, size_t& frames_out,
                                            int64_t* /*elapsed_ms*/, int64_t* /*ntp_ms*/) {
  // The span counts samples, not frames: 441 frames of 4 bytes give 1764 / 2 = 882 samples for
  // both channels together.
  const std::span block(static_cast<int16_t*>(samples), frames * bytes_per_frame / sizeof(int16_t));
  // The full number of frames is claimed in either case, so without a transport the block has to
  // be filled with silence.
  frames_out = frames;
  const auto transport = this->transport();
  if (!transport) {
    std::ranges::fill(block, 0);
    return 0;
  }
  transport->NeedMorePlayData(static_cast<int>(channels), static_cast<int>(sample_rate), block);
  // One message for each block, and only while music is among the reasons for playout. Its size is
  // in bytes, 1764 for the 882 samples above.
  if (playout_reasons_ & kPlayoutForMusic) {
    SendExternMsg(std::make_shared<AudioPlayBGMReq>(channels, sample_rate, block.size_bytes()));
  }
  return 0;
}

void AudioDevicePlugin::OnCollectAudioDeviceEvent(const rtmedia::AudioDeviceEventMessage& message) {
  NEXO_LOGF(LS_DEBUG, kTag, "OnCollectAudioDeviceEvent event %d", message.event_type);
  // Of the collected events only a device change, which includes a change of route, matters here;
  // the others are just logged.
  if (message.event_type != rtmedia::AudioDeviceEventMessage::kDeviceChange) return;
  // In this order, or a block in between would end the interruption before it began.
  OnAudioDeviceInterruptedEvent(true);
  reset_pending_ = true;
  PostBizEventMsg(*handler(), BizGroup::kUsage, kBizAudioDeviceChange);
}

void AudioDevicePlugin::OnAudioDeviceInterruptedEvent(bool interrupted) {
  if (const auto transport = this->transport()) transport->OnCaptureInterrupt(interrupted);
}

void AudioDevicePlugin::OnAudioDeviceChangedEvent(int32_t device_type) {
  NEXO_LOGF(LS_DEBUG, kTag, "OnAudioDeviceChangedEvent deviceType %d", device_type);
}

void AudioDevicePlugin::OnAudioDeviceResetEvent() {
  NEXO_LOGF(LS_DEBUG, kTag, "OnAudioDeviceResetEvent");
}

void AudioDevicePlugin::OnAudioSourceChangedEvent() {
  NEXO_LOGF(LS_DEBUG, kTag, "OnAudioSourceChangedEvent");
}

void AudioDevicePlugin::MeasureCaptureRate(size_t frames) {
  const int64_t now_us = os::MonotonicMicros();
  std::unique_lock lock(mutex_);
  rate_window_.samples += static_cast<int64_t>(frames);
  // 0 means that no window is open, as after `ClearCaptureRate`; the first block then opens one.
  if (rate_window_.start_us == 0) rate_window_.start_us = now_us;
  const int64_t elapsed_us = now_us - rate_window_.start_us;
  if (elapsed_us < kRateWindowUs) return;

  // Once a window is running, 100 blocks of 480 frames in 1,000,000 us give 48,000 * 1,000,000 /
  // 1,000,000 = 48,000. Multiplying first keeps the precision of the integer division, and the
  // check above rules out a division by zero.
  const auto rate = static_cast<int32_t>(rate_window_.samples * 1'000'000 / elapsed_us);
  // The next window opens at this block, whose frames have already been counted. The rate stays
  // readable until the next window is full.
  rate_window_ = {.start_us = now_us, .measured_rate = rate};
  // Released before logging, so that the other users of `mutex_` do not wait for the log.
  lock.unlock();
  NEXO_LOGF(LS_DEBUG, kTag, "Capture audio sample rate %d", rate);
}

void AudioDevicePlugin::ClearCaptureRate() {
  const std::lock_guard lock(mutex_);
  rate_window_ = {};
}

int32_t AudioDevicePlugin::measured_capture_rate() const {
  const std::lock_guard lock(mutex_);
  return rate_window_.measured_rate;
}

std::shared_ptr<WENDAudioTransport> AudioDevicePlugin::transport() const {
  // The copy is made under the lock and used without it. It keeps the transport alive during the
  // call even if another is registered meanwhile, and the transport may itself register or
  // unregister without meeting a held lock.
  const std::lock_guard lock(mutex_);
  return transport_;
}

std::shared_ptr<AudioDataObserver> AudioDevicePlugin::observer() const {
  const std::lock_guard lock(mutex_);
  return observer_;
}

}  // namespace avcore
