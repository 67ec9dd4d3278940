/*
 * Takes one platform I/O unit up from creation through initialisation to running, and back down
 * again, with `state_` recording how far it has got. `Init` has to come first, since `Initialize`
 * and `Start` refuse without a unit. When the microphone is switched, `EnableInput` replays the
 * same steps on a new unit through `Rebuild`, using the formats remembered from the last
 * successful `Initialize`. `Init`, `Initialize` and `Start` clear the failure fields on entry, so
 * an old message never outlives a later attempt.
 */
#include "audio/device/voice_processing_audio_unit.h"

#include <utility>

#include "audio/device/device_log.h"
#include "base/system_wrappers.h"

namespace rtmedia {
namespace {

using platform::SoundStatus;

constexpr int kMaxInitializeAttempts = 5;
constexpr int kInitializePauseMs = 100;

// The platform's code, and what it has to say about it.
std::string Describe(const SoundStatus& status) {
  return "Error=" + std::to_string(status.code) + ". " + status.description;
}

}  // namespace

bool VoiceProcessingAudioUnit::Init() {
  DEVICE_LOGF(LS_INFO, "[audio]:audio_unit use kAudioUnitSubType_%s.",
              form_.use_voice_processing_io ? "VoiceProcessingIO" : "RemoteIO");
  failure_.clear();
  output_failed_ = false;
  // The client base is private, so the conversion has to be made here, inside a member; `emplace`
  // could not do it from `*this`.
  platform::IoUnit::Client& client = *this;
  // A null source is how the unit is told to run without a microphone.
  unit_.emplace(form_.enable_input ? &source_ : nullptr, sink_, client);
  if (const SoundStatus status = unit_->Open(); !status.ok()) {
    DEVICE_LOGF(LS_ERROR, "AudioComponentInstanceNew failed. %s", Describe(status).c_str());
    failure_ = status.description;
    // Has to be read before the reset below destroys the unit that knows the answer.
    output_failed_ = unit_->output_failed();
    unit_.reset();
    return false;
  }
  state_ = State::kUninitialized;
  return true;
}

bool VoiceProcessingAudioUnit::Initialize(platform::PcmFormat record_format,
                                          platform::PcmFormat playout_format) {
  DEVICE_LOGF(LS_INFO, "Initializing audio unit with rsp: %f rc:%zu psp:%f pc:%zu",
              static_cast<double>(record_format.sample_rate), record_format.channels,
              static_cast<double>(playout_format.sample_rate), playout_format.channels);
  failure_.clear();
  output_failed_ = false;
  // A refusal here leaves `failure()` empty, as the platform was not asked.
  if (!unit_ || !record_format.IsValid() || !playout_format.IsValid()) return false;

  for (int attempt = 1;; ++attempt) {
    const SoundStatus status = unit_->Initialize(record_format, playout_format);
    if (status.ok()) break;
    DEVICE_LOGF(LS_ERROR, "Failed to initialize the Voice Processing I/O unit. %s",
                Describe(status).c_str());
    // The fifth failure returns before the pause, so there are four pauses of 100 ms.
    if (attempt == kMaxInitializeAttempts) {
      DEVICE_LOGF(LS_ERROR, "Too many initialization attempts.");
      failure_ = status.description;
      output_failed_ = unit_->output_failed();
      return false;
    }
    DEVICE_LOGF(LS_INFO, "Pause 100ms and try audio unit initialization again...");
    SleepMs(kInitializePauseMs);
  }
  DEVICE_LOGF(LS_INFO, "Voice Processing I/O unit is now initialized.");
  if (form_.use_voice_processing_io && !form_.keep_voice_processing) {
    DEVICE_LOGF(LS_INFO, "Enable BypassVoiceProcessing ");
  }
  // Remembered for `Rebuild`, which initialises a fresh unit without being given formats.
  record_format_ = record_format;
  playout_format_ = playout_format;
  state_ = State::kInitialized;
  return true;
}

int32_t VoiceProcessingAudioUnit::Start() {
  DEVICE_LOGF(LS_INFO, "Starting audio unit.");
  failure_.clear();
  output_failed_ = false;
  if (!unit_) return SoundStatus::kWrongState;
  if (const SoundStatus status = unit_->Start(); !status.ok()) {
    DEVICE_LOGF(LS_ERROR, "Failed to start audio unit. %s", Describe(status).c_str());
    failure_ = status.description;
    return status.code;
  }
  DEVICE_LOGF(LS_INFO, "Started audio unit");
  state_ = State::kStarted;
  return 0;
}

bool VoiceProcessingAudioUnit::Stop() {
  DEVICE_LOGF(LS_INFO, "Stopping audio unit.");
  // Stopping a unit that is not running counts as success and does not reach the platform.
  if (state_ != State::kStarted) return true;
  if (const SoundStatus status = unit_->Stop(); !status.ok()) {
    DEVICE_LOGF(LS_ERROR, "Failed to stop audio unit. %s", Describe(status).c_str());
    return false;
  }
  DEVICE_LOGF(LS_INFO, "Stopped audio unit");
  // One step down only: the unit stays initialised, so `Start` can follow directly.
  state_ = State::kInitialized;
  return true;
}

bool VoiceProcessingAudioUnit::Uninitialize() {
  DEVICE_LOGF(LS_INFO, "Unintializing audio unit.");
  if (!unit_) return false;
  if (const SoundStatus status = unit_->Uninitialize(); !status.ok()) {
    DEVICE_LOGF(LS_ERROR, "Failed to uninitialize audio unit. %s", Describe(status).c_str());
    return false;
  }
  DEVICE_LOGF(LS_INFO, "Uninitialized audio unit.");
  state_ = State::kUninitialized;
  return true;
}

void VoiceProcessingAudioUnit::DisposeAudioUnit() {
  if (!unit_) return;
  // Each successful step sets the state that the next line tests: kStarted, then kInitialized,
  // then kUninitialized. If `Stop` fails, the state stays kStarted, `Uninitialize` is skipped, and
  // the unit is destroyed all the same.
  if (state_ == State::kStarted) Stop();
  if (state_ == State::kInitialized) Uninitialize();
  DEVICE_LOGF(LS_INFO, "Disposing audio unit.");
  unit_.reset();
}

int32_t VoiceProcessingAudioUnit::EnableInput(bool enable, bool use_voice_processing_io,
                                              bool keep_voice_processing) {
  DEVICE_LOGF(LS_INFO, "VoiceProcessingAudioUnit::EnableInput: %d", enable);
  DEVICE_LOGF(LS_INFO, "Voice Processing current state is %d", static_cast<int>(state_));
  // `enable` alone decides: new values of the other two flags are not even stored when it is
  // unchanged.
  if (enable == form_.enable_input) return 0;
  const Form previous =
      std::exchange(form_, {enable, use_voice_processing_io, keep_voice_processing});
  // There is no unit to rebuild yet; the next `Init` picks up the stored form.
  if (state_ == State::kInitRequired) {
    DEVICE_LOGF(LS_INFO, "Voice Processing current state is kInitRequired, ignore reset.");
    return 0;
  }
  // Copied because `Rebuild` moves `state_`. If a running unit (3) fails in `Initialize`, `state_`
  // is left at 1, yet the fallback must still aim for 3.
  const State target = state_;
  const int32_t status = Rebuild(target);
  if (status != 0) {
    // The second `Rebuild` clears both failure fields in `Init`, so they are set aside first and
    // put back afterwards.
    std::string failure = std::move(failure_);  // The microphone's, not the fallback's.
    const bool output_failed = output_failed_;
    form_ = previous;  // A microphone that cannot be had must not end the playout.
    // The caller gets the first error, not this result. Both rebuilds may use up the retries in
    // `Initialize`, so a failed switch can pause for 0.8 s.
    Rebuild(target);
    failure_ = std::move(failure);
    output_failed_ = output_failed;
  }
  return status;
}

int32_t VoiceProcessingAudioUnit::Rebuild(State target) {
  DisposeAudioUnit();
  // Set here because disposal does not do it; if `Init` then fails, the state says that there is
  // no unit.
  state_ = State::kInitRequired;
  if (!Init()) return SoundStatus::kNoSuchDevice;
  // Relies on the ascending order of the states: kInitialized and kStarted both need this step,
  // while kUninitialized is done after `Init`.
  if (target >= State::kInitialized && !Initialize(record_format_, playout_format_)) {
    return SoundStatus::kFormatNotSupported;
  }
  return target == State::kStarted ? Start() : 0;
}

// Runs on the I/O thread from within the unit's own callback, which is why `unit_` is used
// unchecked. It leaves `failure_` and `state_` alone, as those belong to the module's thread.
bool VoiceProcessingAudioUnit::Render(std::span<int16_t> samples) const {
  const SoundStatus status = unit_->Render(samples);
  if (!status.ok())
    DEVICE_LOGF(LS_ERROR, "Failed to render audio unit. %s", Describe(status).c_str());
  return status.ok();
}

}  // namespace rtmedia
