/*
 * Turns what the audio device reports into messages for the listener, and stalls into resets. An
 * anomaly enters through `ProcessAnomaly`, which either leaves it to a reset posted to the worker
 * thread or passes it on as an event with result -1. Events go through `onDeviceEventReported`,
 * which sends a plain notice and, for a negative result, an error message after it. The end of an
 * interruption restarts the directions whose last initialisation failed. Reports may arrive on
 * several threads, so the shared state is atomic, and the paths that use the module first check
 * that `adm_` is set.
 */
#include "audio/device/audio_device_monitor.h"

#include <algorithm>
#include <utility>

#include "audio/device/device_log.h"
#include "base/thread.h"

namespace rtmedia {
namespace {

using Event = AudioDeviceEvent;
using Notice = AudioDeviceEventMessage;

// The events that the listener hears of, and as what.
struct EventNotice {
  Event event;
  Notice::Type type;
  Notice::Direction direction;
};

// Interruptions, anomalies and missing devices have no row here, so they give no plain notice. The
// last two reach the listener through `ReportErrorMessage` alone.
constexpr EventNotice kEventNotices[] = {
    {Event::kInitCost, Notice::kInitCost, Notice::kRecording},
    {Event::kInitRecording, Notice::kInit, Notice::kRecording},
    {Event::kStartRecording, Notice::kStart, Notice::kRecording},
    {Event::kStopRecording, Notice::kStop, Notice::kRecording},
    {Event::kResetRecording, Notice::kReset, Notice::kRecording},
    {Event::kFirstRecordedBlock, Notice::kFirstBlock, Notice::kRecording},
    {Event::kRecordingReserved, Notice::kReserved, Notice::kRecording},
    {Event::kRecordingDeviceChanged, Notice::kDeviceChange, Notice::kRecording},
    {Event::kInitPlayout, Notice::kInit, Notice::kPlayout},
    {Event::kStartPlayout, Notice::kStart, Notice::kPlayout},
    {Event::kStopPlayout, Notice::kStop, Notice::kPlayout},
    {Event::kResetPlayout, Notice::kReset, Notice::kPlayout},
    {Event::kFirstPlayoutBlock, Notice::kFirstBlock, Notice::kPlayout},
    {Event::kPlayoutReserved, Notice::kReserved, Notice::kPlayout},
    {Event::kPlayoutDeviceChanged, Notice::kDeviceChange, Notice::kPlayout},
};

// A message that names the ports in use.
Notice NewNotice() {
  return {.audio_layer = kAudioLayer.Get(),
          .mic_port_type = kMicPortType.Get(),
          .speaker_port_type = kSpeakerPortType.Get(),
          .mic_port_name = kMicPortName.Get(),
          .speaker_port_name = kSpeakerPortName.Get()};
}

// The `AdmError` behind a failed event.
int32_t StartErrorOf(Event event) {
  // The code is read when the event is reported and does not travel with it, so the property must
  // be set before the report is made.
  if (event == Event::kInitRecording || event == Event::kStartRecording) return kMicErrorCode.Get();
  if (event == Event::kInitPlayout || event == Event::kStartPlayout) return kSpeakerErrorCode.Get();
  return kAdmErrNone;
}

int32_t SampleRateOf(const AudioDeviceModule* adm,
                     int32_t (AudioDeviceModule::*getter)(uint32_t*) const) {
  uint32_t rate = 0;
  // 0 stands for an unknown rate: there is no module, as before the start or after the close, or
  // the module could not tell.
  return adm != nullptr && (adm->*getter)(&rate) == 0 ? static_cast<int32_t>(rate) : 0;
}

}  // namespace

AudioDeviceMonitor::~AudioDeviceMonitor() {
  // The listener goes first, so that events which arrive while the module is being disconnected no
  // longer reach it.
  listener_ = nullptr;
  closeMonitor();
}

void AudioDeviceMonitor::startMonitor(AudioDeviceModule* adm) {
  SHORT_LOG(LS_INFO) << "startMonitor, adm: " << adm;
  // A second start is ignored, even with another module; `closeMonitor` has to come in between.
  if (adm_ != nullptr) return;
  // Set before connecting, because reports can come in as soon as the slot is connected and
  // `ProcessAnomaly` drops them while this is null.
  adm_ = adm;
  SHORT_LOG(LS_INFO) << "ConnectAudioDeviceAnomalySlot, adm: " << adm;
  adm->ConnectAudioDeviceAnomalySlot(this);
}

void AudioDeviceMonitor::closeMonitor() {
  // The exchange hands the pointer to one caller only, so the destructor's call after an explicit
  // close does nothing. Clearing it before disconnecting also makes late anomalies and a reset
  // still in the queue find no module.
  AudioDeviceModule* const adm = adm_.exchange(nullptr);
  SHORT_LOG(LS_INFO) << "closeMonitor, adm: " << adm;
  if (adm == nullptr) return;
  SHORT_LOG(LS_INFO) << "DisconnectAudioDeviceAnomalySlot, begin: " << adm;
  adm->DisconnectAudioDeviceAnomalySlot(this);
  SHORT_LOG(LS_INFO) << "DisconnectAudioDeviceAnomalySlot, end: " << adm_;
}

void AudioDeviceMonitor::onRecordErrorReported(RecordAnomaly anomaly) {
  // Only missing callbacks count as a stall, which a reset may answer. Other anomalies go straight
  // on to the listener.
  ProcessAnomaly(__func__, record_, static_cast<int32_t>(anomaly),
                 anomaly == RecordAnomaly::kNoCallbacks);
}

void AudioDeviceMonitor::onPlayoutErrorReported(PlayoutAnomaly anomaly) {
  ProcessAnomaly(__func__, playout_, static_cast<int32_t>(anomaly),
                 anomaly == PlayoutAnomaly::kNoCallbacks);
}

void AudioDeviceMonitor::ProcessAnomaly(const char* operation, Direction& direction, int32_t code,
                                        bool stalled) {
  SHORT_LOG_AS(LS_INFO, operation)
      << operation << "... error: " << code
      << ", EnableResetAudioDevice_: 1, AudioDeviceErrorMaxResetCount_: " << kMaxResetCount
      << ", reset count: " << direction.reset_count;
  if (adm_ == nullptr || (stalled && AnswerStall(direction))) return;
  // Stored before the report, because the event carries no code and `ReportErrorMessage` reads it
  // back from here. The result of -1 is what leads there.
  direction.anomaly = code;
  if (!interrupted_) onDeviceEventReported(direction.anomaly_event, -1, 0);
}

// With a budget of one reset, the first stall raises the count from 0 to 1 and posts a reset. The
// second finds the count at 1 and returns false, so `ProcessAnomaly` reports it as an anomaly. The
// next interruption sets the count back to 0.
bool AudioDeviceMonitor::AnswerStall(Direction& direction) {
  const bool interrupted = kMicInterrupted.Get();
  // In the background an interrupted stall counts as answered: no reset is posted and the listener
  // hears nothing.
  if (interrupted && kAppInBackground.Get()) return true;
  // During an interruption a reset only tries to end it, and that costs none of the budget.
  const bool may_reset = interrupted || direction.reset_count < kMaxResetCount;
  if (may_reset && !interrupted) ++direction.reset_count;
  interrupted_ = interrupted;
  if (direction.start_error.Get() == kAdmErrBackgroundStart) {
    SHORT_LOG(LS_INFO) << "No Need Reset " << direction.name << ", BackgroundStart";
    return true;
  }
  // Posted and not called, because this can run on any thread while the module may be driven only
  // on the worker thread.
  if (may_reset) worker_thread_.Post(NEXO_FROM_HERE, this, direction.reset_message);
  return may_reset;
}

void AudioDeviceMonitor::OnMessage(rtc::Message* message) {
  AudioDeviceModule* const adm = adm_;
  // A reset posted before `closeMonitor` can still be delivered after it, and is dropped here.
  if (adm == nullptr) return;
  const bool recording = message->id == kResetRecording;
  const char* const operation = recording ? "ResetRecording" : "ResetPlayout";
  SHORT_LOG(LS_INFO) << "OnMessage, " << operation << " begin...";
  recording ? adm->ResetRecording() : adm->ResetPlayout();
  if (AudioDeviceListenerInterface* listener = listener_) listener->OnAudioDeviceResetEvent();
  SHORT_LOG(LS_INFO) << "OnMessage, " << operation << " end...";
}

void AudioDeviceMonitor::onDeviceEventReported(AudioDeviceEvent event, int32_t result, int64_t ms) {
  AudioDeviceListenerInterface* const listener = listener_;
  if (listener == nullptr) return;
  // For a failed `kInitRecording` with microphone code 5, the listener first hears of an
  // interruption, then gets a `kInit` notice with result -1 and code 5, and last a `kError`
  // message with result 2 and code 5.
  const int32_t error = result < 0 ? StartErrorOf(event) : kAdmErrNone;
  if (error == kAdmErrDeviceOccupied || error == kAdmErrBackgroundStart) {
    listener->OnAudioDeviceInterruptedEvent(true);
  }
  Notice notice = NewNotice();
  notice.result = result;
  notice.time_cost_ms = ms;
  notice.error_code = error;
  ReportMessage(event, std::move(notice), *listener);
  if (result < 0) ReportErrorMessage(event, *listener);
}

void AudioDeviceMonitor::ReportMessage(AudioDeviceEvent event, AudioDeviceEventMessage message,
                                       AudioDeviceListenerInterface& listener) {
  switch (event) {
    case Event::kInitRecording:
      // Remembered for `RestartAfterInterruption`, which restarts a direction only if its last
      // initialisation failed.
      record_.init_ok = message.result == 0;
      break;
    case Event::kInitPlayout:
      playout_.init_ok = message.result == 0;
      break;
    case Event::kStartRecording:
      message.record_sample_rate = SampleRateOf(adm_, &AudioDeviceModule::RecordingSampleRate);
      break;
    case Event::kStartPlayout:
      message.playout_sample_rate = SampleRateOf(adm_, &AudioDeviceModule::PlayoutSampleRate);
      break;
    case Event::kInterruptionBegan:
      // Each interruption gives both directions their reset budget back.
      record_.reset_count = 0;
      playout_.reset_count = 0;
      interrupted_ = true;
      listener.OnAudioDeviceInterruptedEvent(true);
      break;
    case Event::kInterruptionEnded:
      interrupted_ = false;
      RestartAfterInterruption(listener);
      break;
    default:
      break;
  }
  const EventNotice* const row = std::ranges::find(kEventNotices, event, &EventNotice::event);
  if (row == std::end(kEventNotices)) return;
  message.event_type = row->type;
  message.direction = row->direction;
  listener.OnCollectAudioDeviceEvent(message);
}

void AudioDeviceMonitor::ReportErrorMessage(AudioDeviceEvent event,
                                            AudioDeviceListenerInterface& listener) const {
  Notice notice = NewNotice();
  notice.event_type = Notice::kError;
  notice.error_code = StartErrorOf(event);
  switch (event) {
    case Event::kNoRecordingDevice:
      notice.result = Notice::kNoRecordingDevice;
      break;
    case Event::kInitRecording:
    case Event::kStartRecording:
      notice.result = Notice::kRecordingFailed;
      break;
    case Event::kRecordAnomaly:
      notice.result = Notice::kRecordAnomaly;
      // Replaces the value from `StartErrorOf`, which knows only initialisation and start and
      // gives `kAdmErrNone` for an anomaly.
      notice.error_code = record_.anomaly;
      break;
    case Event::kNoPlayoutDevice:
      notice.result = Notice::kNoPlayoutDevice;
      break;
    case Event::kInitPlayout:
    case Event::kStartPlayout:
      notice.result = Notice::kPlayoutFailed;
      break;
    case Event::kPlayoutAnomaly:
      notice.result = Notice::kPlayoutAnomaly;
      notice.error_code = playout_.anomaly;
      break;
    // A failed stop or reset has already been told by the plain notice, with its negative result,
    // and gets no error message.
    case Event::kStopRecording:
    case Event::kResetRecording:
    case Event::kStopPlayout:
    case Event::kResetPlayout:
      return;
    default:
      notice.result = Notice::kUnclassified;
  }
  listener.OnCollectAudioDeviceEvent(notice);
}

void AudioDeviceMonitor::RestartAfterInterruption(AudioDeviceListenerInterface& listener) {
  AudioDeviceModule* const adm = adm_;
  if (adm == nullptr) return;
  // `init_ok` starts as true, so a direction that was never initialised is not started here.
  if (!record_.init_ok) {
    SHORT_LOG(LS_INFO) << "should restart rec after interruption end";
    // This may run on any thread, so the module is driven through the worker thread. The lambda
    // captures locals by reference, which holds only because `Invoke` waits for it.
    worker_thread_.Invoke(NEXO_FROM_HERE, [&] {
      adm->StopRecording();
      record_.init_ok = adm->InitRecording() == 0;
      if (record_.init_ok) adm->StartRecording();
    });
    listener.OnAudioDeviceInterruptedEvent(false);
  }
  if (!playout_.init_ok) {
    SHORT_LOG(LS_INFO) << "should restart play after interruption end";
    worker_thread_.Invoke(NEXO_FROM_HERE, [&] {
      adm->StopPlayout();
      playout_.init_ok = adm->InitPlayout() == 0;
      if (playout_.init_ok) adm->StartPlayout();
    });
  }
}

}  // namespace rtmedia
