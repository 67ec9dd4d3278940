// AudioDeviceModuleImpl: its life, the two directions, the session and the events.

#include "audio/device/audio_device_impl.h"

#include <string>

#include "audio/device/audio_device_adapter.h"
#include "audio/device/audio_device_buffer.h"
#include "audio/device/audio_device_impl_helpers.h"
#include "audio/device/audio_device_monitor.h"
#include "audio/device/device_properties.h"
#include "base/checks.h"
#include "base/metrics.h"
#include "base/time_utils.h"

namespace rtmedia {
namespace {

constexpr int64_t kProcessIntervalMs = 1000;
constexpr int kInitResultCount = 4;

}  // namespace

// The id and the last flag are accepted and ignored. The thread is checked before construction
// because the constructor dereferences it for both the device and the monitor.
rtc::RefPtr<AudioDeviceModule> AudioDeviceModuleImpl::Create(int32_t /*id*/, int32_t audio_layer,
                                                             rtc::Thread* worker_thread,
                                                             bool /*flag*/) {
  NEXO_LOG(LS_INFO) << "<A><DM> [static] [Func:Create] ";
  NEXO_CHECK(worker_thread);
  return rtc::MakeRefCounted<AudioDeviceModuleImpl>(audio_layer, worker_thread);
}

// Builds the parts and joins them, but starts neither the device nor the monitor; that is left to
// `Init`. Taking the present time as the last run makes the first `Process` due one full interval
// from now, not at once.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t audio_layer, rtc::Thread* worker_thread)
    : audio_layer_(audio_layer),
      buffer_(std::make_unique<AudioDeviceBuffer>()),
      device_(std::make_unique<AudioDeviceIOSAdapter>(*worker_thread)),
      monitor_(std::make_unique<AudioDeviceMonitor>(*worker_thread)),
      last_process_time_ms_(rtc::NowMillis()) {
  LogCall(__func__);
  // The device gets a plain pointer while the module keeps ownership, so the buffer has to live
  // for as long as the device may use it.
  device_->AttachAudioBuffer(buffer_.get());
}

AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  LogCall(__func__);
  // Shuts down while the members still exist. The result is dropped, as a destructor has nobody to
  // return it to.
  Terminate();
}

// The order counts. The listener is set before the device starts, so that events raised during the
// start have a receiver, and the monitor begins only once the device is up. After a failure
// `initialized_` stays false and a later call tries again; after a success, further calls return 0
// and leave the measured cost alone.
int32_t AudioDeviceModuleImpl::Init() {
  const int64_t start_ms = rtc::NowMillis();
  LogCall(__func__);
  if (initialized_) return 0;
  device_->SetAudioDeviceEventListener(this);
  const int32_t result = device_->Init();
  // Recorded before the result is tested, so that failed starts are counted too. The histogram
  // gets the device's own code, while the caller sees just -1.
  metrics::HistogramAdd(metrics::HistogramFactoryGetEnumeration(
                            "RtMedia.Audio.InitializationResult", kInitResultCount),
                        result);
  if (result != 0) {
    MODULE_LOG(LS_ERROR) << "Audio device initialization failed.";
    return -1;
  }
  monitor_->startMonitor(this);
  initialized_ = true;
  // Kept here and not sent yet: `CollectAudioDeviceEvents` passes it on after the first device
  // event.
  init_cost_ms_ = rtc::NowMillis() - start_ms;
  MODULE_LOG(LS_INFO) << "[Tag:adm_time_cost] AudioDeviceModuleImpl::Init Cost Time(ms): "
                      << init_cost_ms_ << ", Create&Init Cost Time(ms): " << init_cost_ms_;
  return 0;
}

// Undoes `Init`, and ends both directions even if they were never stopped one by one. If the
// device answers -1, the method leaves early: the module still counts as initialized and the
// buffer's directions are not touched, so the call can be repeated.
int32_t AudioDeviceModuleImpl::Terminate() {
  if (!Enter(__func__)) return 0;
  monitor_->closeMonitor();
  // Read before the device is taken down, since afterwards it can no longer be relied on to tell
  // whether the microphone was in use.
  const bool was_recording = device_->Recording();
  if (device_->Terminate() == -1) return -1;
  // Otherwise the next `Init` would begin by finding both directions stalled.
  buffer_->StopPlayout();
  buffer_->StopRecording();
  if (was_recording) kMicOpen.Set(false);
  initialized_ = false;
  return 0;
}

bool AudioDeviceModuleImpl::Initialized() const {
  MODULE_LOG(LS_INFO) << "Initialized: " << initialized_;
  return initialized_;
}

// Has no check for initialization, because the configuration is meant to arrive before `Init`. It
// is logged before the device sees it, so a rejected one can be found in the log as well.
int32_t AudioDeviceModuleImpl::SetConfig(const AudioDeviceConfig& config) {
  MODULE_LOG(LS_INFO) << "start, AudioDeviceConfig: " << config.ToString();
  return device_->SetConfig(config);
}

int32_t AudioDeviceModuleImpl::ActiveAudioLayer(int32_t* layer) const {
  LogCall(__func__);
  // `Fetch` takes the device's getter and the caller's pointer, which bridges the two interfaces:
  // the module's hands values out by pointer, the device's by reference.
  return Fetch(&AudioDeviceGeneric::ActiveAudioLayer, layer);
}

int32_t AudioDeviceModuleImpl::LastError() const {
  LogCall(__func__);
  return last_error_;
}

std::string AudioDeviceModuleImpl::LastFailure() const {
  LogCall(__func__);
  return device_->LastFailure();
}

bool AudioDeviceModuleImpl::LastFailureIsTheOutputs() const {
  LogCall(__func__);
  return device_->LastFailureIsTheOutputs();
}

// Goes straight to the buffer, which exists from construction on, so a transport can be registered
// before `Init`.
int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* transport) {
  LogCall(__func__);
  return buffer_->RegisterAudioCallback(transport);
}

int32_t AudioDeviceModuleImpl::UnRegisterAudioCallback(AudioTransport* transport) {
  LogCall(__func__);
  return buffer_->UnRegisterAudioCallback(transport);
}

// The listener is needed in two places: here for what the device reports, and in the monitor.
// Replacing or clearing it has to go through this method, or the two would differ.
void AudioDeviceModuleImpl::SetAudioDeviceEventListener(AudioDeviceListenerInterface* listener) {
  MODULE_LOG(LS_INFO) << "listener: " << listener;
  listener_ = listener;
  monitor_->SetListener(listener);
}

int32_t AudioDeviceModuleImpl::RegisterEventObserver(AudioDeviceEventObserver* observer) {
  LogCall(__func__);
  // `Process` holds the same mutex while it reports. Once this method returns, `Process` no longer
  // calls the previous observer, which may then be destroyed. Null ends the reports.
  std::lock_guard lock(observer_mutex_);
  event_observer_ = observer;
  return 0;
}

int32_t AudioDeviceModuleImpl::RegistDataOberver(int32_t type, AudioCapturedObserver* observer) {
  return buffer_->RegistDataOberver(type, observer);
}

int32_t AudioDeviceModuleImpl::UnRegistDataOberver(int32_t type) {
  return buffer_->UnRegistDataOberver(type);
}

// A repeated call returns 0 before it reaches `Finish`, so the histogram and the events count real
// attempts only. `InitRecording` and the two start methods work in the same way.
int32_t AudioDeviceModuleImpl::InitPlayout() {
  const int64_t start_ms = rtc::NowMillis();
  if (!Enter(__func__)) return -1;
  if (PlayoutIsInitialized()) return 0;
  return Finish(__func__, device_->InitPlayout(), AudioDeviceEvent::kInitPlayout, start_ms);
}

int32_t AudioDeviceModuleImpl::InitRecording() {
  const int64_t start_ms = rtc::NowMillis();
  if (!Enter(__func__)) return -1;
  if (RecordingIsInitialized()) return 0;
  return Finish(__func__, device_->InitRecording(), AudioDeviceEvent::kInitRecording, start_ms);
}

int32_t AudioDeviceModuleImpl::StartPlayout() {
  const int64_t start_ms = rtc::NowMillis();
  if (!Enter(__func__)) return -1;
  if (Playing()) return 0;
  // The buffer starts first because the device's audio thread may ask for a block before the
  // device's `StartPlayout` has returned.
  buffer_->StartPlayout();
  return Finish(__func__, device_->StartPlayout(), AudioDeviceEvent::kStartPlayout, start_ms);
}

int32_t AudioDeviceModuleImpl::StartRecording() {
  const int64_t start_ms = rtc::NowMillis();
  if (!Enter(__func__)) return -1;
  if (Recording()) return 0;
  // Ahead of the device, as for playout: the first recorded block can arrive while the device is
  // still starting.
  buffer_->StartRecording();
  const int32_t result = device_->StartRecording();
  // Follows what the device did and not what was asked: a failed start leaves the flag as it was.
  if (result == 0) kMicOpen.Set(true);
  return Finish(__func__, result, AudioDeviceEvent::kStartRecording, start_ms);
}

int32_t AudioDeviceModuleImpl::StopPlayout() {
  const int64_t start_ms = rtc::NowMillis();
  if (!Enter(__func__)) return -1;
  std::optional<AudioDeviceEvent> event;
  // Settled before the stop, since the device may no longer call itself initialized after it. If
  // the direction was never set up, the stop still reaches the device and the histogram, but
  // `event` stays empty and no timed event is sent.
  if (PlayoutIsInitialized()) event = AudioDeviceEvent::kStopPlayout;
  const int32_t result = device_->StopPlayout();
  // Comes after the device, the reverse of the start, so that a block still under way finds the
  // buffer running. It happens whatever the device answered.
  buffer_->StopPlayout();
  return Finish(__func__, result, event, start_ms);
}

int32_t AudioDeviceModuleImpl::StopRecording() {
  const int64_t start_ms = rtc::NowMillis();
  if (!Enter(__func__)) return -1;
  std::optional<AudioDeviceEvent> event;
  if (RecordingIsInitialized()) event = AudioDeviceEvent::kStopRecording;
  const int32_t result = device_->StopRecording();
  // A failed stop leaves the microphone marked as open, as it may still be recording. The buffer's
  // side is stopped in either case.
  if (result == 0) kMicOpen.Set(false);
  buffer_->StopRecording();
  return Finish(__func__, result, event, start_ms);
}

int32_t AudioDeviceModuleImpl::ResetRecording() {
  const int64_t start_ms = rtc::NowMillis();
  MODULE_LOG(LS_INFO) << "ResetRecording start...";
  // With no recording to reset the result is -1, and that is timed and reported like a real
  // attempt. `ResetPlayout` differs: when nothing plays it returns 0 and sends no event.
  const int32_t result = device_->Recording() ? device_->ResetRecording() : -1;
  ReportCost(__func__, result, AudioDeviceEvent::kResetRecording, start_ms);
  return result;
}

int32_t AudioDeviceModuleImpl::ResetPlayout() {
  const int64_t start_ms = rtc::NowMillis();
  MODULE_LOG(LS_INFO) << "ResetPlayout start...";
  if (!device_->Playing()) return 0;
  const int32_t result = device_->ResetPlayout();
  ReportCost(__func__, result, AudioDeviceEvent::kResetPlayout, start_ms);
  return result;
}

// The common ending of the init, start and stop methods. It returns `result` unchanged, so that
// they can end with a call to it.
int32_t AudioDeviceModuleImpl::Finish(const char* operation, int32_t result,
                                      std::optional<AudioDeviceEvent> event, int64_t start_ms) {
  Output(operation, result);
  // `StartPlayout`, for example, counts in `RtMedia.Audio.StartPlayoutSuccess`. The name is built
  // from the caller's `__func__`, so renaming one of those methods also renames its histogram.
  const std::string histogram = std::string("RtMedia.Audio.") + operation + "Success";
  // The sample is 1 for a result of 0, and 0 for every other result.
  metrics::HistogramAdd(metrics::HistogramFactoryGetEnumeration(histogram, 2), result == 0);
  if (event) ReportCost(operation, result, *event, start_ms);
  return result;
}

// `start_ms` is taken on the caller's first line, so the cost covers its checks and the buffer's
// work as well as the device call. Begun at 1000 and reported at 1045, it comes to 45 ms.
void AudioDeviceModuleImpl::ReportCost(const char* operation, int32_t result,
                                       AudioDeviceEvent event, int64_t start_ms) {
  const int64_t cost_ms = rtc::NowMillis() - start_ms;
  CollectAudioDeviceEvents(event, result, cost_ms);
  MODULE_LOG_AS(LS_INFO, operation) << "[Tag:adm_time_cost] AudioDeviceModuleImpl::" << operation
                                    << " result: " << result << " Cost: Time(ms): " << cost_ms;
}

void AudioDeviceModuleImpl::CollectAudioDeviceEvents(AudioDeviceEvent event, int32_t result,
                                                     int64_t ms) {
  MODULE_LOG(LS_INFO) << "Audio Device Period: " << static_cast<int>(event)
                      << " audioLayer: " << audio_layer_ << " rslt: " << result
                      << " timeCost: " << ms;
  buffer_->NotifyDeviceEvent(event, result, ms);
  // The very first event is followed by a second notice with the cost of `Init`. If `Init` took 30
  // ms and playout is then set up, the detector hears of `kInitPlayout` and right after it of
  // `kInitCost` with 30. Later events go alone.
  if (first_event_reported_) return;
  first_event_reported_ = true;
  buffer_->NotifyDeviceEvent(AudioDeviceEvent::kInitCost, 0, init_cost_ms_);
}

bool AudioDeviceModuleImpl::PlayoutIsInitialized() const {
  // The `&&` keeps the device from being asked when `Enter` refuses; the answer is then false. The
  // next three queries rely on this too.
  return Enter(__func__) && device_->PlayoutIsInitialized();
}

bool AudioDeviceModuleImpl::RecordingIsInitialized() const {
  return Enter(__func__) && device_->RecordingIsInitialized();
}

bool AudioDeviceModuleImpl::Playing() const { return Enter(__func__) && device_->Playing(); }

bool AudioDeviceModuleImpl::Recording() const { return Enter(__func__) && device_->Recording(); }

// Each failure comes out as -1, whatever the device's own code was, so `delay_ms` should be read
// only after a 0.
int32_t AudioDeviceModuleImpl::PlayoutDelay(uint16_t* delay_ms) const {
  if (!initialized_) return -1;
  if (Fetch(&AudioDeviceGeneric::PlayoutDelay, delay_ms) == 0) return 0;
  MODULE_LOG(LS_ERROR) << "failed to retrieve the playout delay";
  return -1;
}

int32_t AudioDeviceModuleImpl::RecordingDelay(uint16_t* delay_ms) const {
  if (!initialized_) return -1;
  if (Fetch(&AudioDeviceGeneric::RecordingDelay, delay_ms) == 0) return 0;
  MODULE_LOG(LS_ERROR) << "failed to retrieve the recording delay";
  return -1;
}

// Answered from the buffer, which holds the device's formats, so the device itself is not asked.
// `Output` hands its argument back, which lets it stand inside the assignment.
int32_t AudioDeviceModuleImpl::PlayoutSampleRate(uint32_t* sample_rate) const {
  if (!Enter(__func__)) return -1;
  *sample_rate = Output(__func__, buffer_->PlayoutSampleRate());
  return 0;
}

int32_t AudioDeviceModuleImpl::RecordingSampleRate(uint32_t* sample_rate) const {
  if (!initialized_) return -1;
  *sample_rate = buffer_->RecordingSampleRate();
  return 0;
}

int32_t AudioDeviceModuleImpl::SetLoudspeakerStatus(bool enable) {
  // The conditional binds last, so entry and device result are tested together, and each nonzero
  // device code becomes -1.
  return Enter(__func__, enable) && device_->SetLoudspeakerStatus(enable) == 0 ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::GetLoudspeakerStatus(bool* enabled) const {
  // The `||` stops before the device call when entry is refused, and `*enabled` is then left as it
  // was. The pointer must not be null, as it is dereferenced right here.
  if (!Enter(__func__) || device_->GetLoudspeakerStatus(*enabled) != 0) return -1;
  Output(__func__, *enabled);
  return 0;
}

int32_t AudioDeviceModuleImpl::GetPlayoutAudioParameters(AudioParameters* parameters) const {
  LogCall(__func__);
  return Output(__func__, device_->GetPlayoutAudioParameters(*parameters));
}

int32_t AudioDeviceModuleImpl::GetRecordAudioParameters(AudioParameters* parameters) const {
  LogCall(__func__);
  return Output(__func__, device_->GetRecordAudioParameters(*parameters));
}

// This and the session calls after it do not ask whether the module is initialized. The device
// decides whether it takes them before `Init`, and its result is returned as it is.
int32_t AudioDeviceModuleImpl::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  LogCall(__func__);
  return Output(__func__, device_->SetDefaultAudioRouteToSpeakerphone(enable));
}

int32_t AudioDeviceModuleImpl::EnableSpeakerphone(bool enable) {
  LogCall(__func__);
  return Output(__func__, device_->EnableSpeakerphone(enable));
}

int32_t AudioDeviceModuleImpl::ResetSpeakerphone(bool enable) {
  LogCall(__func__);
  return Output(__func__, device_->ResetSpeakerphone(enable));
}

bool AudioDeviceModuleImpl::IsDefaultAudioRouteToSpeakerphone() const {
  return device_->IsDefaultAudioRouteToSpeakerphone();
}

int32_t AudioDeviceModuleImpl::SetAudioSessionOperationRestriction(int32_t restriction) {
  LogCall(__func__);
  return Output(__func__, device_->SetAudioSessionOperationRestriction(restriction));
}

int32_t AudioDeviceModuleImpl::SetDeviceVolumeType(DeviceVolumeType type) {
  LogCall(__func__);
  return Output(__func__, device_->SetDeviceVolumeType(type));
}

void AudioDeviceModuleImpl::SetBackgroundState(bool is_background) {
  MODULE_LOG(LS_INFO) << " isBackground: " << is_background;
  // Set before the device is told, so that whatever the device does in response already sees the
  // new state.
  kAppInBackground.Set(is_background);
  device_->SetBackgroundState(is_background);
}

void AudioDeviceModuleImpl::ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  LogCall(__func__);
  buffer_->ConnectAudioDeviceAnomalySlot(slot);
}

void AudioDeviceModuleImpl::DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  LogCall(__func__);
  buffer_->DisconnectAudioDeviceAnomalySlot(slot);
}

void AudioDeviceModuleImpl::ConfigAudioDeviceAnomalyThreshold(
    const AudioDeviceAnomalyThreshold& threshold) {
  LogCall(__func__);
  buffer_->ConfigAudioDeviceAnomalyThreshold(threshold);
}

// This and the handlers below pass a device's event on to the owner's listener, under that
// interface's own names. Without a listener the event is dropped, not kept for a later one.
void AudioDeviceModuleImpl::OnAudioDeviceChanged(int32_t device_type) {
  MODULE_LOG(LS_INFO) << "deviceType: " << device_type;
  if (listener_ != nullptr) listener_->OnAudioDeviceChangedEvent(device_type);
}

void AudioDeviceModuleImpl::OnAudioDeviceInterrupted(bool interrupted) {
  MODULE_LOG(LS_INFO) << "interrupted: " << interrupted;
  if (listener_ != nullptr) listener_->OnAudioDeviceInterruptedEvent(interrupted);
}

void AudioDeviceModuleImpl::OnAudioSourceChanged() {
  MODULE_LOG(LS_INFO) << "";
  if (listener_ != nullptr) listener_->OnAudioSourceChangedEvent();
}

void AudioDeviceModuleImpl::OnAudioDeviceVolume(int32_t volume) {
  if (listener_ != nullptr) listener_->OnAudioDeviceVolumeEvent(volume);
}

void AudioDeviceModuleImpl::OnAudioDeviceMute(bool muted) {
  if (listener_ != nullptr) listener_->OnAudioDeviceMuteEvent(muted);
}

void AudioDeviceModuleImpl::IOSAudioRouteChangeCallback(int32_t device_type) {
  MODULE_LOG(LS_INFO) << "deviceType: " << device_type;
  if (listener_ != nullptr) listener_->OnIOSAudioRouteChangeEvent(device_type);
}

// With the last run at 5000 and the clock at 5300 this gives 700. At 6200 it gives -200: a
// negative value means that the run is overdue.
int64_t AudioDeviceModuleImpl::NextProcessDelayMs() {
  return last_process_time_ms_ + kProcessIntervalMs - rtc::NowMillis();
}

// Polls four flags of the device and turns each raised one into a call on the observer. A flag is
// cleared even if nobody is registered, so an observer that comes later is not told of an old
// condition.
void AudioDeviceModuleImpl::Process() {
  using Observer = AudioDeviceEventObserver;
  // Stamped before the reports, so the time that the observer takes is not added to the interval.
  last_process_time_ms_ = rtc::NowMillis();
  // Held to the end, so the observer cannot change between the test for null and the call. The
  // observer is called under this mutex and should not register another one from inside its
  // callback.
  std::lock_guard lock(observer_mutex_);
  const auto warn = [this](Observer::WarningCode warning, const char* name) {
    if (event_observer_ == nullptr) return;
    MODULE_LOG_AS(LS_WARNING, "Process") << "=> OnWarningIsReported(" << name << ")";
    event_observer_->OnWarningIsReported(warning);
  };
  const auto fail = [this](Observer::ErrorCode error, const char* name) {
    if (event_observer_ == nullptr) return;
    MODULE_LOG_AS(LS_ERROR, "Process") << "=> OnErrorIsReported(" << name << ")";
    event_observer_->OnErrorIsReported(error);
  };
  if (device_->PlayoutWarning()) {
    warn(Observer::kPlayoutWarning, "kPlayoutWarning");
    device_->ClearPlayoutWarning();
  }
  // The four tests are independent: with all the flags raised, one run makes four reports, playout
  // before recording and the warning before the error.
  if (device_->PlayoutError()) {
    fail(Observer::kPlayoutError, "kPlayoutError");
    device_->ClearPlayoutError();
  }
  if (device_->RecordingWarning()) {
    warn(Observer::kRecordingWarning, "kRecordingWarning");
    device_->ClearRecordingWarning();
  }
  if (device_->RecordingError()) {
    fail(Observer::kRecordingError, "kRecordingError");
    device_->ClearRecordingError();
  }
}

}  // namespace rtmedia
