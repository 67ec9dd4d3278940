#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/device/audio_device_generic.h"
#include "audio/device/fine_audio_buffer.h"
#include "audio/device/session/rt_audio_session_configuration.h"
#include "audio/device/session/rt_audio_session_delegate_adapter.h"
#include "audio/device/voice_processing_audio_unit.h"
#include "base/message.h"

namespace rtc {
class Thread;
}

namespace rtmedia {

// The microphone and the loudspeaker: one I/O unit for both directions, under the audio session.
// The unit is built when the first direction is initialised, runs while either is started, and is
// destroyed when the last one stops. The device follows the session through interruptions and
// changes of route and rate.
//
// Everything runs on the module's thread, to which the session's events are posted, except the
// unit's two callbacks.
class AudioDeviceIOS : public AudioDeviceGeneric,
                       private AudioSessionObserver,
                       private VoiceProcessingAudioUnitObserver,
                       private rtc::MessageHandler {
 public:
  explicit AudioDeviceIOS(rtc::Thread& thread);
  ~AudioDeviceIOS() override;

  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override;
  int32_t SetConfig(const AudioDeviceConfig& config) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override { return initialized_; }

  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override { return audio_is_initialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playout_.running; }
  int32_t ResetPlayout() override { return Restart("ResetPlayout"); }
  int32_t PlayoutDelay(uint16_t& delay_ms) const override { return Answer(delay_ms, kDelayMs); }
  int32_t GetPlayoutAudioParameters(AudioParameters& parameters) const override;

  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override { return audio_is_initialized_; }
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return record_.running; }
  int32_t ResetRecording() override { return Restart("ResetRecording"); }
  int32_t RecordingDelay(uint16_t& delay_ms) const override { return Answer(delay_ms, kDelayMs); }
  int32_t GetRecordAudioParameters(AudioParameters& parameters) const override;

  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool& enabled) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  bool IsDefaultAudioRouteToSpeakerphone() const override { return loudspeaker_on_; }
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t ResetSpeakerphone(bool enable) override;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(DeviceVolumeType type) override;
  bool BuiltInAECIsAvailable() const override { return config_.enable_voip_mode; }
  std::string LastFailure() const override { return failure_; }
  bool LastFailureIsTheOutputs() const override { return failure_is_output_; }

 protected:
  const AudioDeviceConfig& config() const { return config_; }
  AudioDeviceBuffer* audio_device_buffer() const { return audio_device_buffer_; }

 private:
  using UnitState = VoiceProcessingAudioUnit::State;

  static constexpr uint16_t kDelayMs = 30;  // An estimate, for either direction.

  enum MessageId : uint32_t {
    kInterruptionBegin = 0,
    kInterruptionEnd = 1,
    kValidRouteChange = 2,
    kDeviceChange = 3,
    kCanPlayOrRecordChange = 4,
    kPlayoutGlitch = 5,
    kOutputVolumeChange = 6,
    kRouteConfigurationChange = 7,
    kMediaServerReset = 8,
  };

  struct Direction {
    // Once this returns, no callback is moving this direction's sound.
    void Halt();

    AudioParameters parameters;         // Changed only while the unit is stopped.
    bool requested = false;             // The module wants it to run.
    std::atomic<bool> running = false;  // Stays set during an interruption.
    std::atomic<bool> in_callback = false;
  };

  // Setting up and tearing down.
  bool InitDirection(const char* operation, Direction& direction);
  void GiveUpInput();
  bool InitPlayOrRecord();
  bool BuildAudioUnit();
  bool JoinAudioSession();
  bool PrepareAudioSession();
  bool ConfigureAudioSession();
  void UnconfigureAudioSession();
  void SetupAudioBuffersForActiveAudioSession();
  void UpdateAudioDevicebuffer();
  bool InitializeAudioUnit();
  int32_t StartAudioUnit();
  int32_t SwitchInput(bool enable);
  int32_t ClassifyStartFailure(const char* operation, int32_t status) const;
  void ShutdownPlayOrRecord();
  AudioSessionScene ComputeSessionScene(bool recording) const;
  void UpdateAudioSessionScene(AudioSessionScene scene);

  // On the I/O thread.
  void OnDeliverRecordedData(const platform::IoCycle& cycle) override;
  void OnGetPlayoutData(const platform::IoCycle& cycle, std::span<int16_t> samples) override;
  void CheckForGlitch(int64_t gap_ms);

  // On any thread: each posts its message.
  void OnInterruptionBegin() override;
  void OnInterruptionEnd() override;
  void OnValidRouteChange(AudioRouteType route) override;
  void OnDeviceChange(AudioRouteType route) override;
  void OnCanPlayOrRecordChange(bool can_play_or_record) override;
  void OnChangedOutputVolume() override;
  void OnRouteConfigurationChange(AudioRouteType route) override;
  void OnMediaServerReset() override;

  // Following the session.
  void OnMessage(rtc::Message* message) override;
  void HandleInterruptionBegin();
  void HandleInterruptionEnd();
  void HandleValidRouteChange(AudioRouteType route);
  void HandleDeviceChange(AudioRouteType route);
  void HandleCanPlayOrRecordChange(bool can_play_or_record);
  void HandlePlayoutGlitchDetected();
  void HandleOutputVolumeChange();
  void HandleRouteConfigurationChange(AudioRouteType route);
  void HandleMediaServerReset();
  // Returns how many milliseconds it took.
  int64_t FollowRoute();
  void AnnounceRoute(AudioRouteType route);
  void HandleSampleRateChange(float sample_rate);
  // Stops the unit, takes the session's format and buffer size, and starts it again if it ran.
  void RebuildAudioUnitForSession(double session_rate);
  void UpdateAudioUnit(bool can_play_or_record);
  void ResumeAudioUnit();
  void SuspendAudioUnit();
  void ResetAudioSessionConfiguration();
  int32_t Restart(const char* operation);
  bool AnyDirectionRequested() const { return record_.requested || playout_.requested; }

  // Ports, loudspeaker and volume.
  void UpdateAudioSessionPortInfo() const;
  bool IsWiredHeadsetHighQuality() const;
  void UpdateSpeakerStats();
  void UpdateMediaVolume();

  rtc::Thread& thread_;
  const std::shared_ptr<RtAudioSessionDelegateAdapter> audio_session_observer_;
  AudioDeviceConfig config_;
  AudioDeviceBuffer* audio_device_buffer_ = nullptr;

  Direction record_;
  Direction playout_;
  bool initialized_ = false;
  bool audio_is_initialized_ = false;  // The session is configured and the unit exists.
  bool input_enabled_ = false;         // The unit is to carry the microphone.
  bool is_interrupted_ = false;
  bool has_joined_session_ = false;
  bool has_configured_session_ = false;
  // During a restart the application's configuration of the session is neither saved nor restored.
  bool keep_session_configuration_ = false;

  bool loudspeaker_on_ = true;
  bool wired_headset_hq_ = false;
  bool media_volume_applied_ = false;
  bool first_route_change_pending_ = true;
  DeviceVolumeType device_volume_type_ = DeviceVolumeType::kAutomatic;
  AudioRouteType last_route_type_ = kAudioRouteUnknown;
  int64_t last_output_volume_change_ms_ = 0;
  int64_t num_detected_playout_glitches_ = 0;

  // Of the I/O thread while their direction is running.
  std::optional<FineAudioBuffer> fine_audio_buffer_;
  std::vector<int16_t> record_samples_;
  int64_t last_playout_ms_ = 0;
  int64_t num_playout_callbacks_ = 0;

  // The ports are kept from one unit to the next, for as long as their names stay.
  platform::SoundDevices port_names_;
  std::unique_ptr<platform::SoundSource> source_;
  std::unique_ptr<platform::SoundSink> sink_;
  std::optional<VoiceProcessingAudioUnit> audio_unit_;
  std::string failure_;             // Of the last opening or start of a direction.
  bool failure_is_output_ = false;  // That failure was the output device's.
};

}  // namespace rtmedia
