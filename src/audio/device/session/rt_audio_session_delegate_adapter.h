#pragma once

#include <mutex>

#include "audio/device/audio_device_listener.h"
#include "audio/device/session/rt_audio_session_delegate.h"

namespace rtmedia {

// The session's events as the audio device wants them. Called on any thread.
class AudioSessionObserver {
 public:
  virtual void OnInterruptionBegin() = 0;
  virtual void OnInterruptionEnd() = 0;
  virtual void OnValidRouteChange(AudioRouteType route) = 0;
  // A device was plugged in or pulled out.
  virtual void OnDeviceChange(AudioRouteType route) = 0;
  virtual void OnCanPlayOrRecordChange(bool can_play_or_record) = 0;
  virtual void OnChangedOutputVolume() = 0;
  virtual void OnRouteConfigurationChange(AudioRouteType route) = 0;
  virtual void OnMediaServerReset() = 0;

 protected:
  virtual ~AudioSessionObserver() = default;
};

// Turns delegate calls into observer calls, on the same thread.
class RtAudioSessionDelegateAdapter final : public RtAudioSessionDelegate {
 public:
  explicit RtAudioSessionDelegateAdapter(AudioSessionObserver& observer) : observer_(&observer) {}

  // Waits for a call under way and makes no more. The session keeps a delegate alive while it
  // delivers an event, so the adapter can outlive its observer.
  void Detach();

  static AudioRouteType GetRouteTypeFromRouteDescription(const platform::AudioRoute& route);

  void audioSessionDidBeginInterruption(RtAudioSession&) override;
  void audioSessionDidEndInterruption(RtAudioSession&, bool should_resume_session) override;
  void audioSessionDidChangeRoute(RtAudioSession&, platform::RouteChangeReason reason,
                                  const platform::AudioRoute& current_route) override;
  void audioSessionMediaServerReset(RtAudioSession&) override;
  void audioSessionDidChangeCanPlayOrRecord(RtAudioSession&, bool can) override;
  void audioSessionDidChangeOutputVolume(RtAudioSession&, float volume) override;

 private:
  template <typename... Arguments>
  void Forward(void (AudioSessionObserver::*event)(Arguments...), Arguments... arguments) {
    std::lock_guard lock(mutex_);
    if (observer_ != nullptr) (observer_->*event)(arguments...);
  }

  std::mutex mutex_;
  AudioSessionObserver* observer_;
};

}  // namespace rtmedia
