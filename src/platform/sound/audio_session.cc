/*
 * Models an audio session in memory. Requests store what the application wants in `settings_`,
 * Script changes the surroundings in `environment_`, and the getters combine the two. `mutex_`
 * guards both and the refusals; `observers_mutex_` guards the observer list and stays locked while
 * observers are called. Changes are made first and `mutex_` is released before Notify(), so that
 * an observer can query the session and sees the new state.
 */
#include "platform/sound/audio_session.h"

#include <algorithm>
#include <utility>

#include "platform/sound/pcm_format.h"

namespace platform {
namespace {

// In seconds; both bounds are themselves allowed.
constexpr double kMinIoBufferDuration = 0.001;
constexpr double kMaxIoBufferDuration = 0.5;

template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

const char* ToString(AudioCategory category) {
  switch (category) {
    case AudioCategory::kPlayback:
      return "Playback";
    case AudioCategory::kPlayAndRecord:
      return "PlayAndRecord";
    case AudioCategory::kSoloAmbient:
      break;
  }
  return "SoloAmbient";
}

const char* ToString(AudioMode mode) {
  switch (mode) {
    case AudioMode::kVoiceChat:
      return "VoiceChat";
    case AudioMode::kMoviePlayback:
      return "MoviePlayback";
    case AudioMode::kDefault:
      break;
  }
  return "Default";
}

// Never destroyed, so it can still be used while the process exits.
AudioSession& AudioSession::Shared() {
  static auto* const session = new AudioSession;
  return *session;
}

void AudioSession::AddObserver(Observer* observer) {
  std::lock_guard lock(observers_mutex_);
  observers_.push_back(observer);
}

void AudioSession::RemoveObserver(Observer* observer) {
  std::lock_guard lock(observers_mutex_);
  std::erase(observers_, observer);
}

// Walks a copy, since a callback may add or remove observers, and looks each one up again so that
// one removed during the round is not called. One added during the round waits for the next event.
// With the lock held throughout, RemoveObserver() on another thread returns only after the round.
void AudioSession::Notify(const std::function<void(Observer&)>& event) {
  std::lock_guard lock(observers_mutex_);
  for (Observer* observer : std::vector(observers_)) {
    if (Contains(observers_, observer)) event(*observer);
  }
}

AudioSession::Environment AudioSession::environment() const {
  std::lock_guard lock(mutex_);
  return environment_;
}

AudioSession::Settings AudioSession::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The environment's route with the speaker choice applied. Only a receiver is replaced: with
// headphones as the output, the override changes nothing. The stored route stays as it is, so the
// receiver is back once neither the override nor the option asks for the speaker.
AudioRoute AudioSession::current_route() const {
  std::lock_guard lock(mutex_);
  AudioRoute route = environment_.route;
  if (settings_.port_override == PortOverride::kSpeaker ||
      (settings_.category_options & kDefaultToSpeaker) != 0) {
    std::ranges::replace_if(
        route.outputs,
        [](const AudioPort& port) { return port.type == AudioPortType::kBuiltInReceiver; },
        AudioPort{AudioPortType::kBuiltInSpeaker, "Speaker"});
  }
  return route;
}

double AudioSession::sample_rate() const {
  std::lock_guard lock(mutex_);
  // A forced rate hides the preferred one without erasing it: with 48000 preferred and 16000
  // forced this gives 16000, and 48000 again once the force is lifted.
  return environment_.forced_sample_rate.value_or(settings_.sample_rate);
}

double AudioSession::io_buffer_duration() const {
  std::lock_guard lock(mutex_);
  return environment_.forced_io_buffer_duration.value_or(settings_.io_buffer_duration);
}

int64_t AudioSession::input_channels() const {
  std::lock_guard lock(mutex_);
  // The limit may have dropped since the preference was accepted: 2 preferred channels with a
  // limit of 1 give 1.
  return std::min(settings_.input_channels, environment_.max_input_channels);
}

int64_t AudioSession::output_channels() const {
  std::lock_guard lock(mutex_);
  return std::min(settings_.output_channels, environment_.max_output_channels);
}

bool AudioSession::input_available() const {
  std::lock_guard lock(mutex_);
  return !environment_.route.inputs.empty();
}

bool AudioSession::media_services_available() const {
  std::lock_guard lock(mutex_);
  return environment_.media_services_available;
}

// Uses up one planned refusal of this kind, if any is left, and returns its code.
SoundStatus AudioSession::Permit(Request request) {
  std::lock_guard lock(mutex_);
  Refusal& refusal = refusals_[request];
  if (refusal.times <= 0) return {};
  --refusal.times;
  return {refusal.code, "The system refused the request."};
}

// The common path of the setters that store a single field. A planned refusal comes before the
// check of the value, so even a bad value uses one up. On either failure the setting keeps its old
// value.
template <typename T>
SoundStatus AudioSession::Set(Request request, T Settings::*field, T value, bool valid) {
  if (SoundStatus status = Permit(request); !status.ok()) return status;
  if (!valid) return {SoundStatus::kBadParameter, "The audio session does not offer this value."};
  std::lock_guard lock(mutex_);
  settings_.*field = std::move(value);
  return {};
}

SoundStatus AudioSession::SetActive(bool active) {
  return Set(Request::kSetActive, &Settings::active, active);
}

// Does not go through Set(), because category and options must change together under one lock.
SoundStatus AudioSession::SetCategory(AudioCategory category, uint64_t options) {
  if (SoundStatus status = Permit(Request::kSetCategory); !status.ok()) return status;
  std::lock_guard lock(mutex_);
  settings_.category = category;
  settings_.category_options = options;
  return {};
}

SoundStatus AudioSession::SetMode(AudioMode mode) {
  return Set(Request::kSetMode, &Settings::mode, mode);
}

SoundStatus AudioSession::SetPreferredSampleRate(double sample_rate) {
  // A NaN fails both comparisons and is turned away.
  return Set(Request::kSetSampleRate, &Settings::sample_rate, sample_rate,
             sample_rate >= PcmFormat::kMinSampleRate && sample_rate <= PcmFormat::kMaxSampleRate);
}

SoundStatus AudioSession::SetPreferredIoBufferDuration(double seconds) {
  return Set(Request::kSetIoBufferDuration, &Settings::io_buffer_duration, seconds,
             seconds >= kMinIoBufferDuration && seconds <= kMaxIoBufferDuration);
}

SoundStatus AudioSession::SetPreferredInputChannels(int64_t channels) {
  // Input and output channels share one kind of request, so a planned refusal hits whichever is
  // set first.
  return Set(Request::kSetChannels, &Settings::input_channels, channels,
             channels >= 1 && channels <= environment().max_input_channels);
}

SoundStatus AudioSession::SetPreferredOutputChannels(int64_t channels) {
  return Set(Request::kSetChannels, &Settings::output_channels, channels,
             channels >= 1 && channels <= environment().max_output_channels);
}

SoundStatus AudioSession::OverrideOutputPort(PortOverride port_override) {
  return Set(Request::kOverrideOutputPort, &Settings::port_override, port_override);
}

SoundStatus AudioSession::SetInputGain(float gain) {
  return Set(Request::kSetInputGain, &Settings::input_gain, gain,
             environment().input_gain_settable && gain >= 0 && gain <= 1);
}

SoundStatus AudioSession::SetPreferredInput(const AudioPort& port) {
  // Both type and name must match an input of the present route.
  return Set(Request::kSelectPort, &Settings::preferred_input, std::optional(port),
             Contains(environment().route.inputs, port));
}

SoundStatus AudioSession::SetInputDataSource(const std::string& source) {
  return Set(Request::kSelectPort, &Settings::input_data_source, source,
             Contains(environment().input_data_sources, source));
}

SoundStatus AudioSession::SetOutputDataSource(const std::string& source) {
  return Set(Request::kSelectPort, &Settings::output_data_source, source,
             Contains(environment().output_data_sources, source));
}

void AudioSession::SetOutputVolume(float volume) {
  volume = std::clamp(volume, 0.0f, 1.0f);
  {
    std::lock_guard lock(mutex_);
    // Setting the same volume again tells nobody. The comparison comes after clamping, so going
    // from 1 to 1.5 is no change.
    if (std::exchange(settings_.output_volume, volume) == volume) return;
  }
  Notify([&](Observer& observer) { observer.OnOutputVolumeChange(volume); });
}

void AudioSession::Script::BeginInterruption() {
  {
    std::lock_guard lock(session_.mutex_);
    // Ending the interruption does not undo this; the session stays inactive until
    // SetActive(true).
    session_.settings_.active = false;
  }
  session_.Notify([](Observer& observer) { observer.OnInterruption(true, false); });
}

void AudioSession::Script::EndInterruption(bool should_resume) {
  session_.Notify([&](Observer& observer) { observer.OnInterruption(false, should_resume); });
}

void AudioSession::Script::ChangeRoute(RouteChangeReason reason, AudioRoute route,
                                       std::optional<double> forced_sample_rate) {
  // Must be taken before the edit. It is the route as the application saw it, with the speaker
  // choice applied.
  const AudioRoute previous = session_.current_route();
  Edit([&](Environment& environment) {
    environment.route = std::move(route);
    // Replaced on every route change, so leaving it empty lifts an earlier forced rate.
    environment.forced_sample_rate = forced_sample_rate;
  });
  session_.Notify([&](Observer& observer) { observer.OnRouteChange(reason, previous); });
}

void AudioSession::Script::LoseMediaServices() {
  Edit([](Environment& environment) { environment.media_services_available = false; });
  session_.Notify([](Observer& observer) { observer.OnMediaServicesLost(); });
}

void AudioSession::Script::ResetMediaServices() {
  Edit([](Environment& environment) { environment.media_services_available = true; });
  session_.Notify([](Observer& observer) { observer.OnMediaServicesReset(); });
}

void AudioSession::Script::HintSecondaryAudio(bool began) {
  Edit([&](Environment& environment) { environment.secondary_audio_should_be_silenced = began; });
  session_.Notify([&](Observer& observer) { observer.OnSecondaryAudioHint(began); });
}

// `edit` runs with `mutex_` held and should only touch the environment it is given.
void AudioSession::Script::Edit(const std::function<void(Environment&)>& edit) {
  std::lock_guard lock(session_.mutex_);
  edit(session_.environment_);
}

// Replaces what was planned for this kind of request rather than adding to it. With `times` at 2,
// the next two requests fail with `code` and the third goes through; 0 cancels the plan.
void AudioSession::Script::Refuse(Request request, int32_t code, int times) {
  std::lock_guard lock(session_.mutex_);
  session_.refusals_[request] = {code, times};
}

// Puts back the default state without telling the observers, who stay registered.
void AudioSession::Script::Restore() {
  std::lock_guard lock(session_.mutex_);
  session_.environment_ = {};
  session_.settings_ = {};
  session_.refusals_.clear();
}

}  // namespace platform
