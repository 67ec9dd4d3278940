// AudioDeviceIOS: following the audio session, and restarting.

#include <cinttypes>
#include <cmath>
#include <utility>

#include "audio/device/audio_device_buffer.h"
#include "audio/device/device_log.h"
#include "audio/device/device_properties.h"
#include "audio/device/platform_audio_device.h"
#include "audio/device/session/rt_audio_session.h"
#include "base/thread.h"
#include "base/time_utils.h"
#include "platform/main_queue.h"

namespace rtmedia {
namespace {

// Carries the audio session's events over to the module's thread and brings the I/O unit into line
// with them there. Each session callback only posts a message; OnMessage unpacks it and calls the
// handler, so the handlers run one after another and share their flags without a lock. Route
// events compare the session's rate and buffer size with the device's and rebuild the unit if they
// differ. Changes of permission and the end of an interruption go through UpdateAudioUnit, which
// moves the unit up or down through its states. Restart is the heavier path, which stops both
// directions and sets them up again. While is_interrupted_ is set, these paths leave the unit
// alone.
constexpr int kUnannouncedInterruptionEndDelayMs = 1000;
// Changing the volume disturbs playout, and that is not worth counting.
constexpr int64_t kGlitchGraceAfterVolumeChangeMs = 2000;

template <typename T>
std::shared_ptr<rtc::MessageData> Wrap(T value) {
  return std::make_shared<rtc::TypedMessageData<T>>(value);
}

// The cast is unchecked, so T has to be the very type that was given to Wrap when the message was
// posted.
template <typename T>
T Unwrap(const rtc::Message& message) {
  return static_cast<rtc::TypedMessageData<T>&>(*message.data).data();
}

}  // namespace

void AudioDeviceIOS::OnInterruptionBegin() {
  DEVICE_TRACE() << "OnInterruptionBegin";
  thread_.Post(NEXO_FROM_HERE, this, kInterruptionBegin);
}

void AudioDeviceIOS::OnInterruptionEnd() {
  DEVICE_TRACE() << "OnInterruptionEnd";
  // With kMicInterrupted set, the end is handled a second later instead of at once. Restart also
  // calls this method itself, to recover when the flag is still set.
  if (!kMicInterrupted.Get()) return thread_.Post(NEXO_FROM_HERE, this, kInterruptionEnd);
  DEVICE_LOGF(LS_INFO, "Did not received Interruption ended notification, wait 1000ms. ");
  thread_.PostDelayed(NEXO_FROM_HERE, kUnannouncedInterruptionEndDelayMs, this, kInterruptionEnd);
}

void AudioDeviceIOS::OnValidRouteChange(AudioRouteType route) {
  thread_.Post(NEXO_FROM_HERE, this, kValidRouteChange, Wrap(route));
}

void AudioDeviceIOS::OnDeviceChange(AudioRouteType route) {
  thread_.Post(NEXO_FROM_HERE, this, kDeviceChange, Wrap(route));
}

void AudioDeviceIOS::OnCanPlayOrRecordChange(bool can_play_or_record) {
  thread_.Post(NEXO_FROM_HERE, this, kCanPlayOrRecordChange, Wrap(can_play_or_record));
}

void AudioDeviceIOS::OnChangedOutputVolume() {
  thread_.Post(NEXO_FROM_HERE, this, kOutputVolumeChange);
}

void AudioDeviceIOS::OnRouteConfigurationChange(AudioRouteType route) {
  thread_.Post(NEXO_FROM_HERE, this, kRouteConfigurationChange, Wrap(route));
}

void AudioDeviceIOS::OnMediaServerReset() { thread_.Post(NEXO_FROM_HERE, this, kMediaServerReset); }

// The type unwrapped for each id must match what its callback posts: bool for
// kCanPlayOrRecordChange, AudioRouteType for the three route messages.
void AudioDeviceIOS::OnMessage(rtc::Message* message) {
  switch (message->id) {
    case kInterruptionBegin:
      return HandleInterruptionBegin();
    case kInterruptionEnd:
      return HandleInterruptionEnd();
    case kValidRouteChange:
      return HandleValidRouteChange(Unwrap<AudioRouteType>(*message));
    case kDeviceChange:
      return HandleDeviceChange(Unwrap<AudioRouteType>(*message));
    case kCanPlayOrRecordChange:
      return HandleCanPlayOrRecordChange(Unwrap<bool>(*message));
    case kPlayoutGlitch:
      return HandlePlayoutGlitchDetected();
    case kOutputVolumeChange:
      return HandleOutputVolumeChange();
    case kRouteConfigurationChange:
      return HandleRouteConfigurationChange(Unwrap<AudioRouteType>(*message));
    case kMediaServerReset:
      return HandleMediaServerReset();
  }
}

void AudioDeviceIOS::HandleInterruptionBegin() {
  DEVICE_LOGF(LS_INFO, "Interruption begin. IsInterrupted changed from %d to 1.", is_interrupted_);
  if (audio_unit_ && audio_unit_->GetState() == UnitState::kStarted) {
    DEVICE_LOGF(LS_INFO, "Stopping the audio unit due to interruption begin.");
    if (!audio_unit_->Stop())
      DEVICE_LOGF(LS_ERROR, "Failed to stop the audio unit for interruption begin.");
  }
  // Set even if the stop failed. The running flags are left as they are, so the directions still
  // count as running until the interruption ends.
  is_interrupted_ = true;
  audio_device_buffer_->NotifyDeviceEvent(AudioDeviceEvent::kInterruptionBegan, 0, 0);
}

void AudioDeviceIOS::HandleInterruptionEnd() {
  DEVICE_LOGF(LS_INFO,
              "Interruption ended. IsInterrupted changed from %d to 0. Updating audio unit state.",
              is_interrupted_);
  // Must be cleared before the next call, since UpdateAudioUnit returns at once while it is set.
  is_interrupted_ = false;
  UpdateAudioUnit(RtAudioSession::sharedInstance()->canPlayOrRecord());
  audio_device_buffer_->NotifyDeviceEvent(AudioDeviceEvent::kInterruptionEnded, 0, 0);
}

void AudioDeviceIOS::HandleValidRouteChange(AudioRouteType route) {
  const int64_t cost_ms = FollowRoute();
  // The first one is the session's answer to being configured.
  if (!std::exchange(first_route_change_pending_, false)) {
    // The cost reported is the time FollowRoute took, including any rebuild of the unit.
    audio_device_buffer_->NotifyDeviceEvent(AudioDeviceEvent::kPlayoutDeviceChanged, 0, cost_ms);
  }
  AnnounceRoute(route);
}

void AudioDeviceIOS::HandleDeviceChange(AudioRouteType route) {
  const int64_t cost_ms = FollowRoute();
  audio_device_buffer_->NotifyDeviceEvent(AudioDeviceEvent::kPlayoutDeviceChanged, 0, cost_ms);
  audio_device_buffer_->NotifyDeviceEvent(AudioDeviceEvent::kRecordingDeviceChanged, 0, cost_ms);
  // A wired headset has a scene of its own, so its coming and its going each take a restart.
  const bool had_headset = std::exchange(wired_headset_hq_, IsWiredHeadsetHighQuality());
  // True on both sides also restarts, so a device change that leaves such a headset in place is
  // not skipped; only false to false is. One call is enough for both directions, as Restart covers
  // playout too.
  if (had_headset || wired_headset_hq_) ResetRecording();
  AnnounceRoute(route);
}

void AudioDeviceIOS::HandleCanPlayOrRecordChange(bool can_play_or_record) {
  DEVICE_LOGF(LS_INFO, "Handling CanPlayOrRecord change to: %d", can_play_or_record);
  UpdateAudioUnit(can_play_or_record);
}

void AudioDeviceIOS::HandlePlayoutGlitchDetected() {
  if (is_interrupted_) {
    DEVICE_LOGF(LS_INFO, "Ignoring audio glitch due to interruption.");
    return;
  }
  // Zero means that no volume change has been seen yet. After a change at 10000 ms, a glitch
  // handled at 11500 is ignored, and one handled at 12000 is counted, since 2000 is not below the
  // limit.
  if (last_output_volume_change_ms_ > 0 &&
      rtc::NowMillis() - last_output_volume_change_ms_ < kGlitchGraceAfterVolumeChangeMs) {
    DEVICE_LOGF(LS_INFO, "Ignoring audio glitch due to recent output volume change.");
    return;
  }
  const int64_t glitches = ++num_detected_playout_glitches_;
  DEVICE_LOGF(LS_INFO, "Number of detected playout glitches: %" PRId64, glitches);
  // The count is captured by value, so the main queue never reads the member, which belongs to the
  // module's thread.
  platform::PostToMainQueue(
      [glitches] { RtAudioSession::sharedInstance()->notifyDidDetectPlayoutGlitch(glitches); });
}

void AudioDeviceIOS::HandleOutputVolumeChange() {
  DEVICE_LOGF(LS_INFO, "Output volume change detected.");
  last_output_volume_change_ms_ = rtc::NowMillis();
  UpdateMediaVolume();
}

// Unlike the other two route handlers, this one does not call FollowRoute, so it never rebuilds
// the unit.
void AudioDeviceIOS::HandleRouteConfigurationChange(AudioRouteType route) {
  DEVICE_LOGF(LS_INFO, "Route Configuration change detected.");
  UpdateSpeakerStats();
  AnnounceRoute(route);
}

void AudioDeviceIOS::HandleMediaServerReset() {
  DEVICE_LOGF(LS_INFO, "Media Server reset detected.");
  // One reset is enough, because Restart brings back both directions if both ran; a second would
  // tear the unit down again.
  if (record_.running) {
    ResetRecording();
  } else if (playout_.running) {
    ResetPlayout();
  }
}

int64_t AudioDeviceIOS::FollowRoute() {
  const int64_t start_ms = rtc::NowMillis();
  UpdateAudioSessionPortInfo();
  const auto session = RtAudioSession::sharedInstance();
  DEVICE_LOGF(LS_INFO, "%s", session->description().c_str());
  HandleSampleRateChange(static_cast<float>(session->sampleRate()));
  return rtc::NowMillis() - start_ms;
}

void AudioDeviceIOS::AnnounceRoute(AudioRouteType route) {
  // The route is stored even when there is no listener, so a listener that appears later hears of
  // the next different route, not of this one. Two events in a row with the same route are
  // announced once.
  if (std::exchange(last_route_type_, route) == route || event_listener() == nullptr) return;
  event_listener()->OnAudioDeviceChanged(route);
  event_listener()->IOSAudioRouteChangeCallback(route);
}

// The argument is only logged; the decision rests on the rate and buffer duration read from the
// session further down.
void AudioDeviceIOS::HandleSampleRateChange(float sample_rate) {
  DEVICE_LOGF(LS_INFO, "Handling sample rate change to %f.", sample_rate);
  if (is_interrupted_) {
    DEVICE_LOGF(LS_INFO, "Ignoring sample rate change to %f due to interruption.", sample_rate);
    return;
  }
  // Relies on the order of the states: below kInitialized the unit has no running format to
  // adjust, so it is brought up through UpdateAudioUnit if a direction is wanted.
  if (!audio_unit_ || audio_unit_->GetState() < UnitState::kInitialized) {
    if (AnyDirectionRequested()) UpdateAudioUnit(true);
    return;
  }
  UpdateSpeakerStats();
  // Comes before the session is read, so that the comparison below uses the values in force after
  // the reset.
  ResetAudioSessionConfiguration();

  const auto session = RtAudioSession::sharedInstance();
  const double session_rate = session->sampleRate();
  // Rounded, not truncated: 48000 Hz for 0.02133 s is 1023.84 frames and gives 1024. Truncation
  // would give 1023 and force a rebuild against a device buffer of 1024.
  const auto session_frames =
      static_cast<size_t>(std::lround(session_rate * session->IOBufferDuration()));
  const auto device_rate = [this] { return static_cast<double>(playout_.parameters.sample_rate); };
  DEVICE_LOGF(LS_INFO,
              "Handling playout sample rate change to: %f\n"
              "  Session sample rate: %f frames_per_buffer: %zu\n"
              "  ADM sample rate: %f frames_per_buffer: %zu",
              sample_rate, session_rate, session_frames, device_rate(),
              playout_.parameters.frames_per_buffer);
  // Both must match. A device at 48000 Hz with 480 frames is rebuilt for a session at 44100 Hz
  // with 441, and also for one at 48000 Hz with 960.
  if (session_rate == device_rate() && session_frames == playout_.parameters.frames_per_buffer) {
    DEVICE_LOGF(LS_INFO, "Ignoring sample rate change since audio parameters are intact.");
    return;
  }

  RebuildAudioUnitForSession(session_rate);
}

void AudioDeviceIOS::RebuildAudioUnitForSession(double session_rate) {
  // Reads the parameters at each call, so after the buffers are set up it gives the new rate, not
  // the one from before.
  const auto device_rate = [this] { return static_cast<double>(playout_.parameters.sample_rate); };
  DEVICE_LOGF(LS_INFO, "Stopping and uninitializing audio unit to adjust buffers.");
  // Noted before the stop, because afterwards the state no longer tells whether the unit ran. A
  // unit that was merely initialized is not started at the end.
  const bool was_started = audio_unit_->GetState() == UnitState::kStarted;
  if (was_started) audio_unit_->Stop();
  audio_unit_->Uninitialize();
  // Has to run between Uninitialize and InitializeAudioUnit: the parameters may change only while
  // the unit is stopped.
  SetupAudioBuffersForActiveAudioSession();
  if (device_rate() != session_rate) {
    DEVICE_LOGF(LS_WARNING, "Sample rate is tampered! before: %f, after: %f", session_rate,
                device_rate());
  }
  if (!InitializeAudioUnit()) {
    DEVICE_LOGF(LS_ERROR, "Failed to initialize the audio unit with sample rate: %f",
                device_rate());
  } else if (was_started && audio_unit_->Start() != 0) {
    DEVICE_LOGF(LS_ERROR, "Failed to start audio unit with sample rate: %f", device_rate());
  } else {
    DEVICE_LOGF(LS_INFO, "Successfully handled sample rate change.");
  }
}

// Brings the unit to the state that the session allows and the module has asked for.
void AudioDeviceIOS::UpdateAudioUnit(bool can_play_or_record) {
  DEVICE_LOGF(LS_INFO, "Updating audio unit state. CanPlayOrRecord=%d IsInterrupted=%d",
              can_play_or_record, is_interrupted_);
  if (is_interrupted_) {
    DEVICE_LOGF(LS_INFO, "Ignoring audio unit update due to interruption.");
    return;
  }
  if (!audio_is_initialized_ && !AnyDirectionRequested()) {
    DEVICE_LOGF(LS_INFO, "Ignoring audio unit update due to audio is not initialized.");
    return;
  }
  if (!audio_unit_) {
    DEVICE_LOGF(LS_INFO, "Ignoring audio unit update due to instance not created.");
    return;
  }
  // Indexed by the state's value, so the names must keep the order of the State enumeration.
  constexpr const char* kStateNames[] = {"InitRequired", "Uninitialized", "Initialized", "Started"};
  const UnitState state = audio_unit_->GetState();
  DEVICE_LOGF(LS_INFO, "VPAU state: %s", kStateNames[static_cast<int>(state)]);
  if (!can_play_or_record) {
    // Suspending leaves the unit uninitialized, which is the state from which the branch below
    // brings it back once the session allows it again.
    if (state >= UnitState::kInitialized) SuspendAudioUnit();
    return;
  }
  if (state == UnitState::kUninitialized) {
    DEVICE_LOGF(LS_INFO, "Initializing audio unit for UpdateAudioUnit");
    // SuspendAudioUnit gives up the session's configuration, so the session has to be prepared
    // again before the unit is initialized.
    if (!PrepareAudioSession()) return;
    if (!InitializeAudioUnit()) {
      DEVICE_LOGF(LS_ERROR, "Failed to initialize audio unit.");
      return;
    }
    audio_is_initialized_ = true;
  }
  // The state is read afresh, since the block above may have just raised it. One call can thus
  // take the unit from uninitialized to started; the local copy would still say uninitialized.
  if (audio_unit_->GetState() == UnitState::kInitialized && AnyDirectionRequested())
    ResumeAudioUnit();
}

void AudioDeviceIOS::ResumeAudioUnit() {
  const auto session = RtAudioSession::sharedInstance();
  DEVICE_LOGF(LS_INFO, "Starting audio unit for UpdateAudioUnit");
  DEVICE_LOGF(LS_INFO, "before: %s", session->description().c_str());
  // The scene and the configuration are settled before the unit starts, so that it does not start
  // under the previous ones.
  UpdateAudioSessionScene(ComputeSessionScene(input_enabled_));
  ResetAudioSessionConfiguration();
  DEVICE_LOGF(LS_INFO, "after: %s", session->description().c_str());
  if (audio_unit_->Start() != 0) {
    DEVICE_LOGF(LS_ERROR, "Failed to start audio unit.");
    return;
  }
  // Reached only after a successful start. Until this is cleared, Restart declines to tear
  // anything down and the end of an interruption is delayed.
  kMicInterrupted.Set(false);
  if (record_.requested) record_.running = true;
  if (playout_.requested) playout_.running = true;
}

void AudioDeviceIOS::SuspendAudioUnit() {
  if (audio_unit_->GetState() == UnitState::kStarted) {
    DEVICE_LOGF(LS_INFO, "Stopping audio unit for UpdateAudioUnit");
    // Stop reports success as true, whereas Start reports it as 0. If the stop fails, the unit
    // stays initialized and the session configured.
    if (!audio_unit_->Stop()) {
      DEVICE_LOGF(LS_ERROR, "Failed to stop audio unit.");
      return;
    }
  }
  DEVICE_LOGF(LS_INFO, "Uninitializing audio unit for UpdateAudioUnit");
  audio_unit_->Uninitialize();
  UnconfigureAudioSession();
}

// Does nothing unless recording is requested. A failure is only logged, and the callers carry on.
void AudioDeviceIOS::ResetAudioSessionConfiguration() {
  if (!record_.requested) {
    DEVICE_LOGF(LS_INFO, "No need reset audio session configuration.");
  } else if (!RtAudioSession::Locked()->resetAudioSessionConfiguration().ok()) {
    DEVICE_LOGF(LS_INFO, "Failed to reset audio session configuration.");
  }
}

// Tears down the unit and the session, and starts again whatever ran on them. The calls are not
// virtual: a direction that a virtual device has taken over goes on undisturbed.
int32_t AudioDeviceIOS::Restart(const char* operation) {
  // Read before the stops, because everything after them goes by what ran at this point.
  const bool was_playing = playout_.running;
  const bool was_recording = record_.running;
  DEVICE_TRACE() << operation << " play:" << was_playing << " record:" << was_recording;
  if (!was_playing && !was_recording) return 0;
  // The restart is left to the delayed end of interruption, so a return of 0 does not mean that
  // one took place.
  if (kMicInterrupted.Get()) {
    DEVICE_TRACE() << operation
                   << ", did not received interruption end notification, try to recover. ";
    OnInterruptionEnd();
    return 0;
  }
  if (is_interrupted_) {
    DEVICE_LOGF(LS_WARNING, "AudioDeviceIOS::%s, Current is interrupt, skip reset", operation);
    return 0;
  }

  DEVICE_TRACE() << operation << " begin...";
  // Covers the stops and the new initialisation, and is cleared before the result is examined, so
  // a failure does not leave it set.
  keep_session_configuration_ = true;
  AudioDeviceIOS::StopPlayout();
  AudioDeviceIOS::StopRecording();
  // Set after the stops, whatever those leave in the flags, so that the initialisation already
  // sees which directions are wanted.
  playout_.requested = was_playing;
  record_.requested = was_recording;
  // One initialisation serves both directions, as they share the unit; recording takes precedence
  // because it needs the input as well.
  const int32_t init_result =
      was_recording ? AudioDeviceIOS::InitRecording() : AudioDeviceIOS::InitPlayout();
  keep_session_configuration_ = false;
  if (init_result != 0) {
    DEVICE_TRACE() << operation << " fail end...";
    return -1;
  }

  // Playout is started even if recording failed. A recording result of -1 with a playout result of
  // 0 therefore returns -1 although playout was started.
  const int32_t record_result = was_recording ? AudioDeviceIOS::StartRecording() : 0;
  const int32_t play_result = was_playing ? AudioDeviceIOS::StartPlayout() : 0;
  UpdateSpeakerStats();
  DEVICE_TRACE() << operation << " end...record_rc:" << record_result << " play_rc:" << play_result;
  return record_result == 0 && play_result == 0 ? 0 : -1;
}

}  // namespace rtmedia
