#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device/session/rt_audio_session_configuration.h"
#include "audio/device/session/rt_audio_session_delegate.h"
#include "base/critical_section.h"
#include "platform/sound/audio_session.h"

namespace rtmedia {

// Bits with which the application keeps parts of the audio session to itself.
enum ZorvAudioSessionOperationRestriction : int32_t {
  kRestrictSetCategory = 1 << 0,
  kRestrictConfigureSession = 1 << 1,  // Category, options, mode and the choice of speaker.
  kRestrictDeactivateSession = 1 << 2,
  kRestrictAll = 1 << 7,
};

// For an application that activates the platform's session itself.
class RtAudioSessionActivationDelegate {
 public:
  virtual void audioSessionDidActivate(const platform::AudioSession& session) = 0;
  virtual void audioSessionDidDeactivate(const platform::AudioSession& session) = 0;

 protected:
  virtual ~RtAudioSessionActivationDelegate() = default;
};

// The library's one way to the platform's audio session. It counts activations, so that only the
// last user deactivates; applies configurations within the application's restriction; and passes
// the session's events on to its delegates.
//
// Callable from any thread. Whatever returns a `Status` needs the configuration lock, and without
// it fails with `kErrorLockRequired`.
class RtAudioSession final : public RtAudioSessionActivationDelegate,
                             private platform::AudioSession::Observer {
 public:
  using Status = platform::SoundStatus;
  using Configuration = RtAudioSessionConfiguration;

  static constexpr int32_t kErrorLockRequired = -1;
  static constexpr int32_t kErrorConfiguration = -2;

  // The shared instance, with its configuration lock held for a scope.
  class Locked {
   public:
    Locked() { session_->lockForConfiguration(); }
    ~Locked() { session_->unlockForConfiguration(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    RtAudioSession* operator->() const { return session_.get(); }

   private:
    const std::shared_ptr<RtAudioSession> session_ = sharedInstance();
  };

  static std::shared_ptr<RtAudioSession> sharedInstance();
  // Cuts the instance off from events and forgets it: the next one starts from nothing.
  static void freeInstance();

  ~RtAudioSession() override;

  platform::AudioSession& session() const { return session_; }
  std::string description() const;

  // The lock is recursive. A thread that does not hold it cannot release it.
  void lockForConfiguration();
  void unlockForConfiguration();
  bool isLocked() const { return lock_recursion_count_ > 0; }  // By any thread.
  Status checkLock() const { return isLocked() ? Status() : lockError(); }
  static Status lockError();
  static Status configurationErrorWithDescription(std::string description);

  // Activation. The platform hears only of the first activation and the last deactivation.
  Status setActive(bool active);
  bool isActive() const { return is_active_; }
  int32_t activationCount() const { return activation_count_; }
  bool isInterrupted() const { return is_interrupted_; }
  void audioSessionDidActivate(const platform::AudioSession& session) override;
  void audioSessionDidDeactivate(const platform::AudioSession& session) override;

  // Each audio device brackets its use of the session with these.
  Status beginMediaSession();
  Status endMediaSession();
  int32_t mediaSessionCount() const { return media_session_count_; }

  // With manual audio, sound runs only while the application has enabled it.
  bool useManualAudio() const { return use_manual_audio_; }
  void setUseManualAudio(bool manual);
  bool isAudioEnabled() const { return is_audio_enabled_; }
  void setIsAudioEnabled(bool enabled);
  bool canPlayOrRecord() const { return !useManualAudio() || isAudioEnabled(); }

  // Takes bits of `ZorvAudioSessionOperationRestriction`; returns 0.
  int32_t setAudioSessionOperationRestriction(int32_t restriction);
  int32_t audioSessionRestriction() const { return restriction_; }
  void setAudioSessionRestriction(int32_t restriction) { restriction_ = restriction; }

  // Delegates are held weakly and called in order.
  void addDelegate(const std::shared_ptr<RtAudioSessionDelegate>& delegate);
  // Moves or adds it to the front.
  void pushDelegate(const std::shared_ptr<RtAudioSessionDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<RtAudioSessionDelegate>& delegate);
  std::vector<std::weak_ptr<RtAudioSessionDelegate>> delegates() const;
  void notifyDidDetectPlayoutGlitch(int64_t total_glitches);

  // The platform's session, as it is at the moment of the call.
  platform::AudioCategory category() const { return session_.settings().category; }
  uint64_t categoryOptions() const { return session_.settings().category_options; }
  platform::AudioMode mode() const { return session_.settings().mode; }
  platform::AudioRoute currentRoute() const { return session_.current_route(); }
  double sampleRate() const { return session_.sample_rate(); }
  double preferredSampleRate() const { return session_.settings().sample_rate; }
  double IOBufferDuration() const { return session_.io_buffer_duration(); }
  double preferredIOBufferDuration() const { return session_.settings().io_buffer_duration; }
  int64_t inputNumberOfChannels() const { return session_.input_channels(); }
  int64_t outputNumberOfChannels() const { return session_.output_channels(); }
  int64_t maximumInputNumberOfChannels() const { return session_.environment().max_input_channels; }
  int64_t maximumOutputNumberOfChannels() const {
    return session_.environment().max_output_channels;
  }
  bool inputAvailable() const { return session_.input_available(); }
  float inputGain() const { return session_.settings().input_gain; }
  bool inputGainSettable() const { return session_.environment().input_gain_settable; }
  float outputVolume() const { return session_.settings().output_volume; }
  double inputLatency() const { return session_.environment().input_latency; }
  double outputLatency() const { return session_.environment().output_latency; }
  std::string inputDataSource() const { return session_.settings().input_data_source; }
  std::string outputDataSource() const { return session_.settings().output_data_source; }
  std::vector<std::string> inputDataSources() const {
    return session_.environment().input_data_sources;
  }
  std::vector<std::string> outputDataSources() const {
    return session_.environment().output_data_sources;
  }
  bool secondaryAudioShouldBeSilencedHint() const {
    return session_.environment().secondary_audio_should_be_silenced;
  }

  Status setCategory(platform::AudioCategory category, uint64_t options);
  Status setMode(platform::AudioMode mode);
  Status setInputGain(float gain);
  Status setPreferredSampleRate(double sample_rate);
  Status setPreferredIOBufferDuration(double seconds);
  Status setPreferredInputNumberOfChannels(int64_t channels);
  Status setPreferredOutputNumberOfChannels(int64_t channels);
  Status overrideOutputAudioPort(platform::PortOverride port_override);
  Status setPreferredInput(const platform::AudioPort& port);
  Status setInputDataSource(const std::string& source);
  Status setOutputDataSource(const std::string& source);

  // Changes what differs, and sets the activation if `active` is given. A step that fails does not
  // stop the later ones; the result is the last failure.
  Status setConfiguration(const Configuration& requested,
                          std::optional<bool> active = std::nullopt);
  // `requested`, with the session's own values wherever the restriction forbids a change.
  Configuration filterAudioSessionConfiguration(const Configuration& requested) const;
  // Applies only the category and the mode.
  Status resetConfigurationCategory(const Configuration& requested);

  // Applies the media configuration and activates the session.
  Status configureMediaSession();
  Status unconfigureMediaSession();
  // Puts the category and mode of the media configuration back in place.
  Status resetAudioSessionConfiguration();
  void updateAudioSessionConfigurationWithScene(AudioSessionScene scene);
  Status configureAudioSessionWithScene(AudioSessionScene scene);

  // Chooses between loudspeaker and receiver for now, or as the default. Both need the lock.
  bool enableSpeaker(bool on);
  bool resetSpeaker(bool on);
  bool isSpeakerEnabled() const;

 private:
  RtAudioSession();
  static void observeApplication();
  void removeObserver();

  bool isRestricted(int32_t bits) const { return (restriction_ & bits) != 0; }
  void setIsActive(bool active) { is_active_ = active; }
  void setIsInterrupted(bool interrupted) { is_interrupted_ = interrupted; }
  int32_t incrementActivationCount();
  int32_t decrementActivationCount();
  Status setPlatformActive(bool active);
  void updateCanPlayOrRecord();

  void removeZeroedDelegates();
  void eraseDelegate(const std::shared_ptr<RtAudioSessionDelegate>& delegate);
  template <typename... Parameters, typename... Arguments>
  void notify(void (RtAudioSessionDelegate::*event)(RtAudioSession&, Parameters...),
              const Arguments&... arguments) {
    for (const auto& entry : delegates()) {
      if (const auto delegate = entry.lock()) ((*delegate).*event)(*this, arguments...);
    }
  }

  // Steps of a configuration. Each leaves a failure in `result`.
  void applyCategoryAndMode(const Configuration& wanted, Status& result);
  void applyRateAndBuffer(const Configuration& wanted, Status& result);
  void applyChannels(const Configuration& wanted, Status& result);
  Status requireInputPath();
  Configuration chooseDefaultSpeaker(bool on);
  bool hasSpeakerCategory(const Configuration& wanted) const;

  // platform::AudioSession::Observer. These never take the configuration lock.
  void OnInterruption(bool began, bool should_resume) override;
  void OnRouteChange(platform::RouteChangeReason reason,
                     const platform::AudioRoute& previous) override;
  void OnMediaServicesLost() override;
  void OnMediaServicesReset() override;
  void OnSecondaryAudioHint(bool began) override;
  void OnOutputVolumeChange(float volume) override;
  void handleApplicationDidBecomeActive();
  void beginInterruption();
  void endInterruption(bool should_resume);
  void updateAudioSessionAfterEvent();

  platform::AudioSession& session_ = platform::AudioSession::Shared();

  CriticalSection configuration_lock_;
  std::atomic<int32_t> lock_recursion_count_ = 0;

  std::atomic<int32_t> activation_count_ = 0;
  std::atomic<int32_t> media_session_count_ = 0;
  std::atomic<int32_t> restriction_ = 0;
  std::atomic<bool> is_active_ = false;
  std::atomic<bool> is_interrupted_ = false;
  std::atomic<bool> use_manual_audio_ = false;
  std::atomic<bool> is_audio_enabled_ = false;

  mutable std::mutex mutex_;  // Guards the next two. Never held while a delegate is called.
  bool announced_can_play_or_record_ = false;
  std::vector<std::weak_ptr<RtAudioSessionDelegate>> delegates_;
};

}  // namespace rtmedia
