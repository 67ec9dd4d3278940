// AudioDeviceIOS: setting up, starting and stopping, and the two I/O callbacks.

#include "audio/device/platform_audio_device.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <mutex>
#include <utility>

#include "audio/device/audio_device_buffer.h"
#include "audio/device/device_log.h"
#include "audio/device/device_properties.h"
#include "audio/device/session/rt_audio_session.h"
#include "base/metrics.h"
#include "base/system_wrappers.h"
#include "base/thread.h"
#include "base/time_utils.h"

namespace rtmedia {
namespace {

using platform::SoundStatus;
using SessionConfiguration = RtAudioSessionConfiguration;

// A gap between playout callbacks of this many buffers is a glitch, unless it is so long that a
// switch of devices is the likelier cause.
constexpr double kGlitchBuffers = 1.6;
constexpr int64_t kDeviceSwitchGapMs = 120;
// Upper bound of the histogram, and the value reported when there was no glitch to divide by.
constexpr int kMaxCallbacksBetweenGlitches = 100'000;

// Two pushers share the session. This keeps one from joining it while the other, believing itself
// the last, frees it. Taken before the session's configuration lock.
std::mutex session_membership_mutex;

size_t ChannelCount(bool stereo) { return stereo ? 2 : 1; }

AudioParameters MakeParameters(int32_t sample_rate, size_t channels, size_t frames_per_buffer) {
  return {sample_rate, channels, frames_per_buffer,
          static_cast<size_t>(sample_rate / kAudioBlocksPerSecond)};
}

// Marks a callback as running for its scope, unless the previous one refuses to end.
class ReentryChecker {
 public:
  // Tries three times and sleeps 1 ms after each failure. The exchange reads and raises the flag
  // in one step, so two callbacks cannot both acquire it. One that gives up must check acquired()
  // and leave the shared buffers alone.
  explicit ReentryChecker(std::atomic<bool>& flag) : flag_(flag) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      acquired_ = !flag_.exchange(true);
      if (acquired_) return;
      SleepMs(1);
      DEVICE_TRACE() << "!!!ReentryChecker reentry error!!!...";
    }
  }

  // Only the checker that raised the flag lowers it; otherwise a refused callback would report the
  // running one as finished. The notification wakes Halt().
  ~ReentryChecker() {
    if (!acquired_) return;
    flag_ = false;
    flag_.notify_all();
  }

  bool acquired() const { return acquired_; }

 private:
  static constexpr int kAttempts = 3;

  std::atomic<bool>& flag_;
  bool acquired_ = false;
};

}  // namespace

// Stops new work and waits for a callback under way. The callbacks raise `in_callback` before they
// read `running`, so each either sees false or is waited for here. Calling this from a callback of
// the same direction would wait for itself.
void AudioDeviceIOS::Direction::Halt() {
  running = false;
  in_callback.wait(true);
}

AudioDeviceIOS::AudioDeviceIOS(rtc::Thread& thread)
    : thread_(thread),
      audio_session_observer_(std::make_shared<RtAudioSessionDelegateAdapter>(
          static_cast<AudioSessionObserver&>(*this))) {
  DEVICE_TRACE() << "ctor" << os::CurrentThreadName();
}

AudioDeviceIOS::~AudioDeviceIOS() {
  DEVICE_TRACE() << "~dtor";
  // The adapter is shared and may outlive this object, to which it was given a reference, so it is
  // cut off before anything is torn down.
  audio_session_observer_->Detach();
  AudioDeviceIOS::Terminate();
}

void AudioDeviceIOS::AttachAudioBuffer(AudioDeviceBuffer* buffer) {
  DEVICE_TRACE() << "AttachAudioBuffer";
  audio_device_buffer_ = buffer;
}

// Only stores the values. Channel counts are read by Init() and when the session's buffers are set
// up; StartRecording() notices a later change and resets the device.
int32_t AudioDeviceIOS::SetConfig(const AudioDeviceConfig& config) {
  config_ = config;
  return 0;
}

int32_t AudioDeviceIOS::Init() {
  DEVICE_TRACE() << "Init";
  if (initialized_) return 0;
  const int32_t sample_rate = SessionConfiguration::GetPreferredSampleRate();
  // The buffer length is still unknown, so the parameters stay incomplete until
  // SetupAudioBuffersForActiveAudioSession() replaces them. The 10 ms length is already right if
  // the session grants the preferred rate: 48000 Hz gives 480 frames.
  playout_.parameters = MakeParameters(sample_rate, ChannelCount(config_.enable_stereo_render), 0);
  record_.parameters = MakeParameters(sample_rate, ChannelCount(config_.enable_stereo_capture), 0);
  UpdateAudioDevicebuffer();
  initialized_ = true;
  return 0;
}

int32_t AudioDeviceIOS::Terminate() {
  DEVICE_TRACE() << "Terminate";
  if (!initialized_) return 0;
  // With both directions running, the first stop leaves the shared unit alone and the second shuts
  // it down.
  StopPlayout();
  StopRecording();
  // A unit that was never started is still there.
  if (audio_unit_ || has_joined_session_) ShutdownPlayOrRecord();
  input_enabled_ = false;
  initialized_ = false;
  return 0;
}

int32_t AudioDeviceIOS::GetPlayoutAudioParameters(AudioParameters& parameters) const {
  DEVICE_TRACE() << "GetPlayoutAudioParameters";
  return Answer(parameters, playout_.parameters);
}

int32_t AudioDeviceIOS::GetRecordAudioParameters(AudioParameters& parameters) const {
  DEVICE_TRACE() << "GetRecordAudioParameters";
  return Answer(parameters, record_.parameters);
}

int32_t AudioDeviceIOS::InitPlayout() {
  failure_.clear();
  failure_is_output_ = false;
  kSpeakerErrorCode.Set(kAdmErrNone);
  if (InitDirection("InitPlayout", playout_)) return 0;
  if (kMicInterrupted.Get()) kSpeakerErrorCode.Set(kAdmErrDeviceOccupied);
  return -1;
}

int32_t AudioDeviceIOS::InitRecording() {
  failure_.clear();
  failure_is_output_ = false;
  kMicErrorCode.Set(kAdmErrNone);
  // Set before InitDirection(), because both the building of the unit and the choice of the
  // session's scene read it.
  input_enabled_ = true;
  if (InitDirection("InitRecording", record_)) return 0;
  if (kMicInterrupted.Get()) kMicErrorCode.Set(kAdmErrDeviceOccupied);
  // The unit is missing here only if BuildAudioUnit() failed. If the session was what refused, the
  // unit exists and the request to record stands.
  if (!audio_unit_) GiveUpInput();
  return -1;
}

// Playout, and its restarts, can do without a microphone that is missing.
void AudioDeviceIOS::GiveUpInput() {
  input_enabled_ = false;
  record_.requested = false;
}

// Both directions share one unit, so the second to be initialised finds the work done and only
// records its request. After a failure the flag stays false and the next call starts over.
bool AudioDeviceIOS::InitDirection(const char* operation, Direction& direction) {
  DEVICE_TRACE() << operation;
  direction.requested = true;
  if (!audio_is_initialized_) audio_is_initialized_ = InitPlayOrRecord();
  if (!audio_is_initialized_) {
    NEXO_LOG(LS_ERROR) << operation << ": InitPlayOrRecord failed for " << operation << "!";
  }
  return audio_is_initialized_;
}

// Builds the unit, then joins and activates the session, then initialises the unit with the rate
// the session granted. A failure after the first step leaves the unit, and perhaps the membership,
// in place; Terminate() clears them up.
bool AudioDeviceIOS::InitPlayOrRecord() {
  DEVICE_TRACE() << "InitPlayOrRecord";
  UpdateAudioSessionPortInfo();
  wired_headset_hq_ = IsWiredHeadsetHighQuality();
  if (!BuildAudioUnit()) return false;
  {
    std::lock_guard membership(session_membership_mutex);
    RtAudioSession::Locked session;
    if (!JoinAudioSession()) return false;
    session->updateAudioSessionConfigurationWithScene(ComputeSessionScene(input_enabled_));
    if (!session->canPlayOrRecord() || !PrepareAudioSession()) return false;
  }
  InitializeAudioUnit();  // If this fails, the session's next event tries again.
  return true;
}

bool AudioDeviceIOS::BuildAudioUnit() {
  // The unit was given references to the source and the sink, so it has to go before either of
  // them is replaced. An end whose name has not changed is kept.
  audio_unit_.reset();
  const platform::SoundDevices& names = config_.devices;
  if (!source_ || names.input != port_names_.input)
    source_ = platform::MakeSoundSource(names.input);
  if (!sink_ || names.output != port_names_.output) sink_ = platform::MakeSoundSink(names.output);
  port_names_ = names;

  VoiceProcessingAudioUnitObserver& observer = *this;
  audio_unit_.emplace(observer, *source_, *sink_);
  if (config_.use_external_audio_recorder) input_enabled_ = false;
  SwitchInput(input_enabled_);
  if (!audio_unit_->Init()) {
    // The cause is held by the unit, so it is copied before the unit is destroyed.
    failure_ = audio_unit_->failure();
    failure_is_output_ = audio_unit_->output_failed();
    audio_unit_.reset();
  }
  return audio_unit_.has_value();
}

// The caller already holds the session's lock, so the lock taken here is nested. A repeated call
// refreshes the delegate and the interruption state but does not begin a second media session.
bool AudioDeviceIOS::JoinAudioSession() {
  RtAudioSession::Locked session;
  if (!keep_session_configuration_) {
    // Only the first member saves the current configuration, which the last one to leave restores.
    // A later member would save the media configuration in place of the application's.
    if (session->mediaSessionCount() == 0) {
      SessionConfiguration::setUserConfiguration(SessionConfiguration::currentConfiguration());
    }
    SessionConfiguration media;
    media.outputNumberOfChannels = static_cast<int64_t>(ChannelCount(config_.enable_stereo_render));
    media.inputNumberOfChannels = static_cast<int64_t>(ChannelCount(config_.enable_stereo_capture));
    SessionConfiguration::setMediaConfiguration(media);
  }
  session->pushDelegate(audio_session_observer_);
  is_interrupted_ = session->isInterrupted();
  if (has_joined_session_) return true;

  const SoundStatus status = session->beginMediaSession();
  if (!status.ok())
    DEVICE_LOGF(LS_ERROR, "Failed to begin media session: %s", status.description.c_str());
  has_joined_session_ = status.ok();
  return has_joined_session_;
}

// Activates the session and sizes the buffers for it. A session that could not be configured will
// do as long as it is active.
bool AudioDeviceIOS::PrepareAudioSession() {
  // ConfigureAudioSession() also returns false when this device has configured the session before.
  // The second test lets that case pass while the session is active.
  if (!ConfigureAudioSession() && !RtAudioSession::sharedInstance()->isActive()) return false;
  SetupAudioBuffersForActiveAudioSession();
  return true;
}

bool AudioDeviceIOS::ConfigureAudioSession() {
  DEVICE_LOGF(LS_INFO, "Configuring audio session.");
  if (has_configured_session_) {
    DEVICE_LOGF(LS_WARNING, "Audio session already configured.");
    return false;
  }
  has_configured_session_ = RtAudioSession::Locked()->configureMediaSession().ok();
  DEVICE_LOGF(LS_INFO, has_configured_session_ ? "Configured audio session."
                                               : "Failed to configure audio session.");
  UpdateSpeakerStats();
  UpdateAudioSessionPortInfo();
  return has_configured_session_;
}

void AudioDeviceIOS::UnconfigureAudioSession() {
  DEVICE_LOGF(LS_INFO, "Unconfiguring audio session.");
  // The exchange pairs each successful configuration with one release, however often this is
  // called.
  if (!std::exchange(has_configured_session_, false)) {
    DEVICE_LOGF(LS_WARNING, "Audio session already unconfigured.");
    return;
  }
  RtAudioSession::Locked()->unconfigureMediaSession();
  DEVICE_LOGF(LS_INFO, "Unconfigured audio session.");
}

void AudioDeviceIOS::SetupAudioBuffersForActiveAudioSession() {
  DEVICE_TRACE() << "SetupAudioBuffersForActiveAudioSession";
  const auto session = RtAudioSession::sharedInstance();
  const SessionConfiguration media = SessionConfiguration::mediaConfiguration();
  const double session_rate = session->sampleRate();
  const double duration = session->IOBufferDuration();
  DEVICE_LOGF(LS_INFO, "%s", session->description().c_str());
  if (media.sampleRate != session_rate)
    DEVICE_LOGF(LS_WARNING, "Unable to set the preferred sample rate");

  const auto rate = static_cast<int32_t>(session_rate);
  // Rounded because the duration is seldom exact: 48000 Hz times 0.0213333 s is 1023.9984, which
  // truncation would turn into 1023 instead of 1024.
  const auto frames = static_cast<size_t>(std::lround(rate * duration));
  // The channels are this device's own: the media configuration may be another pusher's by now.
  playout_.parameters = MakeParameters(rate, ChannelCount(config_.enable_stereo_render), frames);
  record_.parameters = MakeParameters(rate, ChannelCount(config_.enable_stereo_capture), frames);
  for (const auto& [name, direction] :
       {std::pair("playout", &playout_), std::pair("record", &record_)}) {
    if (direction->parameters.IsComplete()) continue;
    NEXO_LOG(LS_WARNING) << name << " param abnormal, sr:" << session_rate
                         << "ch:" << direction->parameters.channels << "du:" << duration;
  }
  const size_t buffer_samples = playout_.parameters.samples_per_buffer();
  if (record_.parameters.IsComplete()) {
    NEXO_LOG(LS_INFO) << " frames per I/O buffer: " << frames;
    NEXO_LOG(LS_INFO) << " bytes per I/O buffer: " << buffer_samples * sizeof(int16_t);
  }
  // Has to precede the new FineAudioBuffer, whose constructor reads the channel counts from the
  // device buffer.
  UpdateAudioDevicebuffer();
  fine_audio_buffer_.emplace(*audio_device_buffer_, rate, 2 * buffer_samples);
}

void AudioDeviceIOS::UpdateAudioDevicebuffer() {
  DEVICE_TRACE() << "UpdateAudioDevicebuffer";
  audio_device_buffer_->SetPlayoutSampleRate(playout_.parameters.sample_rate);
  audio_device_buffer_->SetPlayoutChannels(playout_.parameters.channels);
  audio_device_buffer_->SetRecordingSampleRate(record_.parameters.sample_rate);
  audio_device_buffer_->SetRecordingChannels(record_.parameters.channels);
}

bool AudioDeviceIOS::InitializeAudioUnit() {
  return audio_unit_->Initialize({record_.parameters.sample_rate, record_.parameters.channels},
                                 {playout_.parameters.sample_rate, playout_.parameters.channels});
}

// The order of the tests decides. Player mode without recording wins over the volume type, and
// call volume wins over a high-quality headset. With automatic volume, VoIP and interactive mode
// on and no such headset, recording gives kVoiceChat and mere playout kPlayAndRecord, so starting
// or stopping the microphone can change the scene.
AudioSessionScene AudioDeviceIOS::ComputeSessionScene(bool recording) const {
  if (!recording && config_.enable_media_player_mode) return AudioSessionScene::kPlayback;
  if (device_volume_type_ == DeviceVolumeType::kCall) return AudioSessionScene::kVoiceChat;
  if (device_volume_type_ == DeviceVolumeType::kMedia || IsWiredHeadsetHighQuality() ||
      !config_.enable_voip_mode || (config_.is_interactive_mode && !recording)) {
    return AudioSessionScene::kPlayAndRecord;
  }
  return AudioSessionScene::kVoiceChat;
}

void AudioDeviceIOS::UpdateAudioSessionScene(AudioSessionScene scene) {
  DEVICE_TRACE() << "UpdateAudioSessionScene: " << static_cast<int>(scene);
  RtAudioSession::Locked()->configureAudioSessionWithScene(scene);
}

// The scene is computed for the state being entered, not from `input_enabled_`, so the unit's
// other two switches fit the input once the change is made.
int32_t AudioDeviceIOS::SwitchInput(bool enable) {
  const bool voice_chat = ComputeSessionScene(enable) == AudioSessionScene::kVoiceChat;
  return audio_unit_->EnableInput(enable, voice_chat, voice_chat);
}

int32_t AudioDeviceIOS::StartPlayout() {
  DEVICE_TRACE() << "StartPlayout";
  if (playout_.running) return 0;
  failure_.clear();
  failure_is_output_ = false;
  if (!audio_unit_ && AudioDeviceIOS::InitPlayout() != 0) return -1;
  // Drops what was left from an earlier run, which would otherwise be heard first.
  if (fine_audio_buffer_) fine_audio_buffer_->ResetPlayout();
  playout_.requested = true;
  kSpeakerErrorCode.Set(kAdmErrNone);

  // Has to come before `running` is set: StartAudioUnit() takes a running direction as proof that
  // the unit has been started and would return 0 without starting it. Callbacks that arrive in
  // between get silence.
  if (const int32_t status = StartAudioUnit(); status != 0) {
    DEVICE_LOGF(LS_ERROR, "StartPlayout failed to start audio unit:%d", status);
    kSpeakerErrorCode.Set(ClassifyStartFailure("StartPlayout", status));
    return -1;
  }
  num_playout_callbacks_ = 0;
  playout_.running = true;
  UpdateMediaVolume();
  return 0;
}

int32_t AudioDeviceIOS::StartRecording() {
  DEVICE_TRACE() << "StartRecording";
  if (record_.running) return 0;
  failure_.clear();
  failure_is_output_ = false;
  if (!audio_unit_ && AudioDeviceIOS::InitRecording() != 0) return -1;
  if (fine_audio_buffer_) fine_audio_buffer_->ResetRecord();
  record_.requested = true;
  if (!input_enabled_) NEXO_LOG(LS_ERROR) << "StartRecording, but not pub!";

  // The configuration may have changed since the buffers were sized. The request is set again
  // afterwards, so that it stands whatever the reset did to it.
  if (playout_.parameters.channels != ChannelCount(config_.enable_stereo_render) ||
      record_.parameters.channels != ChannelCount(config_.enable_stereo_capture)) {
    NEXO_LOG(LS_WARNING) << "parameters channel not match, reset first";
    if (const int32_t result = ResetRecording(); result != 0) return result;
    record_.requested = true;
  }
  input_enabled_ = true;
  UpdateAudioSessionScene(ComputeSessionScene(/*recording=*/true));
  kMicErrorCode.Set(kAdmErrNone);
  kSpeakerErrorCode.Set(kAdmErrNone);

  // The unit has no input yet if playout was the first to be initialised, started or not.
  int32_t status = SwitchInput(true);
  if (playout_.running) {
    DEVICE_LOGF(LS_INFO, "StartRecording, current is playing, should restart audio unit.");
    UpdateSpeakerStats();
  }
  if (status != 0) {
    DEVICE_LOGF(LS_ERROR, "StartRecording failed to EnableInput:%d", status);
    failure_ = audio_unit_->failure();
    failure_is_output_ = audio_unit_->output_failed();
    // Without a microphone the request is withdrawn, so that a later rebuild for playout does not
    // ask for the input again.
    if (status == SoundStatus::kNoSuchDevice) GiveUpInput();
  } else if (status = StartAudioUnit(); status != 0) {
    DEVICE_LOGF(LS_ERROR, "StartRecording failed to start audio unit:%d", status);
  }
  if (status != 0) {
    const int32_t error = ClassifyStartFailure("StartRecording", status);
    // Both codes are set, since one unit serves both directions.
    kMicErrorCode.Set(error);
    kSpeakerErrorCode.Set(error);
    return -1;
  }
  record_.running = true;
  return 0;
}

// Succeeds if the unit now runs, or will when the session allows it again.
int32_t AudioDeviceIOS::StartAudioUnit() {
  // A unit that is not initialised is excused while the session is interrupted or unusable. The
  // caller then marks its direction as running although no callback comes yet. With a usable
  // session it is an error.
  if (audio_unit_->GetState() < UnitState::kInitialized) {
    const bool session_usable =
        !is_interrupted_ && RtAudioSession::sharedInstance()->canPlayOrRecord();
    return session_usable ? SoundStatus::kWrongState : SoundStatus::kOk;
  }
  if (record_.running || playout_.running) return 0;
  const int32_t status = audio_unit_->Start();
  if (status != 0) {
    failure_ = audio_unit_->failure();
    failure_is_output_ = audio_unit_->output_failed();
    return status;
  }
  DEVICE_LOGF(LS_INFO, "Voice-Processing I/O audio unit is now started");
  return 0;
}

// Finds a cause for the error property; the caller's -1 is what signals the failure. A start
// refused in the background is named first, even during an interruption. An unknown cause yields
// kAdmErrNone, so that value does not mean that the start succeeded.
int32_t AudioDeviceIOS::ClassifyStartFailure(const char* operation, int32_t status) const {
  const bool refused =
      status == SoundStatus::kCannotStartRecording || status == SoundStatus::kCannotStartPlaying;
  if (refused && kAppInBackground.Get()) {
    DEVICE_LOGF(LS_ERROR, "%s failed, kAdmErrBackgroundStart", operation);
    return kAdmErrBackgroundStart;
  }
  if (kMicInterrupted.Get()) {
    DEVICE_LOGF(LS_ERROR, "%s failed, kAdmErrDeviceOccupied", operation);
    return kAdmErrDeviceOccupied;
  }
  return kAdmErrNone;
}

int32_t AudioDeviceIOS::StopPlayout() {
  DEVICE_TRACE() << "StopPlayout";
  // Cleared even if playout never ran, which withdraws a direction that was only initialised.
  playout_.requested = false;
  if (!playout_.running) return 0;
  if (!record_.running) ShutdownPlayOrRecord();
  playout_.Halt();

  const int average =
      num_detected_playout_glitches_ > 0
          ? static_cast<int>(num_playout_callbacks_ / num_detected_playout_glitches_)
          : kMaxCallbacksBetweenGlitches;
  metrics::HistogramAdd(
      metrics::HistogramFactoryGetCounts("RtMedia.Audio.AveragePlayoutCallbacksBetweenGlitches", 1,
                                         kMaxCallbacksBetweenGlitches, 50),
      average);
  DEVICE_LOGF(LS_INFO, "Average number of playout callbacks between glitches: %d", average);
  return 0;
}

int32_t AudioDeviceIOS::StopRecording() {
  DEVICE_TRACE() << "StopRecording";
  record_.requested = false;
  if (!record_.running) return 0;
  if (!playout_.running) ShutdownPlayOrRecord();
  record_.Halt();
  input_enabled_ = false;
  // Without playout the unit has just been shut down, and there is no input left to switch off.
  if (!playout_.running) return 0;

  UpdateAudioSessionScene(ComputeSessionScene(/*recording=*/false));
  UpdateSpeakerStats();
  DEVICE_LOGF(LS_INFO, "StopRecording, current is playing, should restart audio unit.");
  // The unit goes on for playout alone. Halt() has already waited for the last recording callback,
  // so no Render() from it is under way while the input is switched.
  if (audio_unit_) SwitchInput(false);
  return 0;
}

// Undoes InitPlayOrRecord() for both directions at once, so it is called only when the other
// direction is not running. Without a membership it ends after the unit, which makes a second call
// harmless to the session's count.
void AudioDeviceIOS::ShutdownPlayOrRecord() {
  DEVICE_TRACE() << "ShutdownPlayOrRecord";
  if (audio_unit_) audio_unit_->Stop();
  audio_unit_.reset();
  audio_is_initialized_ = false;
  if (!std::exchange(has_joined_session_, false)) return;

  std::lock_guard membership(session_membership_mutex);
  RtAudioSession::Locked session;
  session->removeDelegate(audio_session_observer_);
  // Read before endMediaSession(), while this device still counts: 1 means that no other member is
  // left. The membership mutex keeps that true until the instance is freed.
  const bool is_last = session->mediaSessionCount() == 1;
  if (is_last && !keep_session_configuration_) {
    session->resetConfigurationCategory(SessionConfiguration::userConfiguration());
    SessionConfiguration::setMediaConfiguration(std::nullopt);
  }
  UnconfigureAudioSession();
  session->endMediaSession();
  if (is_last) RtAudioSession::freeInstance();
}

void AudioDeviceIOS::OnDeliverRecordedData(const platform::IoCycle& cycle) {
  // Comes before the test of `running`, as Halt() relies on that order.
  const ReentryChecker checker(record_.in_callback);
  if (!record_.running || !checker.acquired()) return;
  record_samples_.resize(cycle.frames * record_.parameters.channels);
  // Fills `record_samples_`, sized above for this cycle: 480 frames in stereo make 960 samples. If
  // it fails, the cycle is dropped and nothing is pushed.
  if (!audio_unit_->Render(record_samples_)) {
    DEVICE_LOGF(LS_ERROR, "Failed to render audio.");
    return;
  }
  fine_audio_buffer_->PushRecordedData(record_samples_, kDelayMs, kDelayMs);
}

void AudioDeviceIOS::OnGetPlayoutData(const platform::IoCycle& cycle, std::span<int16_t> samples) {
  const ReentryChecker checker(playout_.in_callback);
  // A mismatch is only logged. What follows goes by the length of `samples`, so the buffer is
  // still filled exactly.
  if (samples.size() != cycle.frames * playout_.parameters.channels) {
    NEXO_LOG(LS_WARNING) << "AudioBuffer size check failed, playout_channels:"
                         << playout_.parameters.channels
                         << "mNumberChannels:" << samples.size() / cycle.frames;
  }
  // The unit plays whatever the buffer holds, so it is filled with silence when there is nothing
  // to supply.
  if (!playout_.running || !checker.acquired()) {
    std::ranges::fill(samples, 0);
    return;
  }
  ++num_playout_callbacks_;
  const int64_t now_ms = rtc::NowMillis();
  // The first cycle has no predecessor, and `last_playout_ms_` would be left from an earlier run.
  const bool is_first_cycle = std::cmp_equal(cycle.sample_time, cycle.frames);
  if (!is_first_cycle) CheckForGlitch(now_ms - last_playout_ms_);
  last_playout_ms_ = now_ms;
  fine_audio_buffer_->PullPlayoutData(samples);
}

// With 480 frames at 48000 Hz a buffer lasts 10 ms and the threshold is 16 ms. A gap of 16 ms
// passes, one of 17 to 120 ms counts as a glitch, and one of 130 ms is put down to a switch of
// devices. With buffers of 80 ms the threshold is 128 ms, so there a longer gap still counts.
void AudioDeviceIOS::CheckForGlitch(int64_t gap_ms) {
  const double buffer_ms = static_cast<double>(playout_.parameters.frames_per_buffer) /
                           (playout_.parameters.sample_rate / 1000.0);
  const auto threshold_ms = static_cast<int64_t>(buffer_ms * kGlitchBuffers);
  if (gap_ms <= threshold_ms) return;
  DEVICE_LOGF(LS_WARNING,
              "Possible playout audio glitch detected.\n"
              "  Time since last OnGetPlayoutData was %" PRId64 " ms.\n",
              gap_ms);
  if (gap_ms > kDeviceSwitchGapMs && threshold_ms < kDeviceSwitchGapMs) {
    DEVICE_LOGF(LS_INFO, "Glitch warning is ignored. Probably caused by device switch.");
    return;
  }
  // Posted, so that the I/O thread does not handle the glitch itself.
  thread_.Post(NEXO_FROM_HERE, this, kPlayoutGlitch);
}

}  // namespace rtmedia
