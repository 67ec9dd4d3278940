#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sound/audio_route.h"
#include "platform/sound/sound_status.h"

namespace platform {

enum class AudioCategory { kSoloAmbient, kPlayback, kPlayAndRecord };
enum class AudioMode { kDefault, kVoiceChat, kMoviePlayback };
enum class PortOverride : uint32_t { kNone = 0, kSpeaker = 0x73706b72 };

// Bits of a category's options.
inline constexpr uint64_t kMixWithOthers = 1;
inline constexpr uint64_t kAllowBluetooth = 4;
inline constexpr uint64_t kDefaultToSpeaker = 8;

const char* ToString(AudioCategory category);
const char* ToString(AudioMode mode);

// How the process shares sound with the rest of the system: its category, its route, its rate, and
// the events that take the devices away and give them back.
//
// Linux has no such arbiter, so this is a model of one. Left alone it grants every request and
// nothing ever happens; through `Script` a test makes it behave like a telephone. Any thread.
class AudioSession {
 public:
  // What the system and the user decide.
  struct Environment {
    AudioRoute route{{{AudioPortType::kBuiltInMic, "Microphone"}},
                     {{AudioPortType::kBuiltInSpeaker, "Speaker"}}};
    std::optional<double> forced_sample_rate;  // By a route that runs at one rate only.
    std::optional<double> forced_io_buffer_duration;
    int64_t max_input_channels = 2;
    int64_t max_output_channels = 2;
    bool input_gain_settable = false;
    std::vector<std::string> input_data_sources;
    std::vector<std::string> output_data_sources;
    double input_latency = 0;  // Seconds.
    double output_latency = 0;
    bool secondary_audio_should_be_silenced = false;
    bool media_services_available = true;  // Without them the I/O units fall silent.
  };

  // What the process has asked for.
  struct Settings {
    bool active = false;
    AudioCategory category = AudioCategory::kSoloAmbient;
    uint64_t category_options = 0;
    AudioMode mode = AudioMode::kDefault;
    double sample_rate = 48000;
    double io_buffer_duration = 0.02;  // Seconds.
    int64_t input_channels = 1;
    int64_t output_channels = 1;
    PortOverride port_override = PortOverride::kNone;
    float input_gain = 1;
    float output_volume = 1;  // 0 to 1. A setting of the system: it does not scale the samples.
    std::optional<AudioPort> preferred_input;
    std::string input_data_source;
    std::string output_data_source;
  };

  // Called on the thread that causes the event.
  class Observer {
   public:
    virtual void OnInterruption(bool /*began*/, bool /*should_resume*/) {}
    virtual void OnRouteChange(RouteChangeReason /*reason*/, const AudioRoute& /*previous*/) {}
    virtual void OnMediaServicesLost() {}
    virtual void OnMediaServicesReset() {}
    // Another application's primary audio began or ended.
    virtual void OnSecondaryAudioHint(bool /*began*/) {}
    virtual void OnOutputVolumeChange(float /*volume*/) {}

   protected:
    virtual ~Observer() = default;
  };

  // The requests that a script can have refused.
  enum class Request {
    kSetActive,
    kSetCategory,
    kSetMode,
    kSetSampleRate,
    kSetIoBufferDuration,
    kSetChannels,
    kOverrideOutputPort,
    kSetInputGain,
    kSelectPort,
    kInitializeIo,
    kStartIo,
  };

  // Plays the system's side. Each event has reached the observers when its call returns.
  class Script {
   public:
    void BeginInterruption();
    void EndInterruption(bool should_resume = true);
    void ChangeRoute(RouteChangeReason reason, AudioRoute route,
                     std::optional<double> forced_sample_rate = std::nullopt);
    void LoseMediaServices();
    void ResetMediaServices();
    void HintSecondaryAudio(bool began);

    // Changes the surroundings without telling anyone.
    void Edit(const std::function<void(Environment&)>& edit);
    // Fails the next `times` requests of a kind with `code`.
    void Refuse(Request request, int32_t code, int times = 1);
    // Puts the session back as a fresh process finds it, without telling anyone: the default
    // surroundings and settings, and no refusal. For a test that has played both sides.
    void Restore();

   private:
    friend class AudioSession;
    explicit Script(AudioSession& session) : session_(session) {}

    AudioSession& session_;
  };

  // The session of the process. Never destroyed.
  static AudioSession& Shared();

  Script script() { return Script(*this); }

  void AddObserver(Observer* observer);
  // Waits for an event that is being delivered on another thread.
  void RemoveObserver(Observer* observer);

  Environment environment() const;
  Settings settings() const;

  // What has come of the settings in this environment.
  AudioRoute current_route() const;
  double sample_rate() const;
  double io_buffer_duration() const;
  int64_t input_channels() const;
  int64_t output_channels() const;
  bool input_available() const;
  bool media_services_available() const;

  SoundStatus SetActive(bool active);
  SoundStatus SetCategory(AudioCategory category, uint64_t options);
  SoundStatus SetMode(AudioMode mode);
  SoundStatus SetPreferredSampleRate(double sample_rate);
  SoundStatus SetPreferredIoBufferDuration(double seconds);
  SoundStatus SetPreferredInputChannels(int64_t channels);
  SoundStatus SetPreferredOutputChannels(int64_t channels);
  SoundStatus OverrideOutputPort(PortOverride port_override);
  SoundStatus SetInputGain(float gain);
  SoundStatus SetPreferredInput(const AudioPort& port);
  SoundStatus SetInputDataSource(const std::string& source);
  SoundStatus SetOutputDataSource(const std::string& source);
  void SetOutputVolume(float volume);

  // Whether the system lets a request through. The I/O units ask before they initialise and start.
  SoundStatus Permit(Request request);

 private:
  struct Refusal {
    int32_t code = 0;
    int times = 0;
  };

  AudioSession() = default;

  template <typename T>
  SoundStatus Set(Request request, T Settings::*field, T value, bool valid = true);
  void Notify(const std::function<void(Observer&)>& event);

  mutable std::mutex mutex_;
  Environment environment_;
  Settings settings_;
  std::map<Request, Refusal> refusals_;

  std::recursive_mutex observers_mutex_;  // Held while an event is delivered.
  std::vector<Observer*> observers_;
};

}  // namespace platform
