#pragma once

#include <cstdint>
#include <string>

#include "audio/device/audio_device_config.h"
#include "audio/device/audio_device_listener.h"
#include "audio/device/audio_device_types.h"
#include "audio/device/audio_transport.h"

namespace rtmedia {

class AudioDeviceAnomalySlot;
struct AudioDeviceAnomalyThreshold;

// Something with periodic work, which its owner drives.
class Module {
 public:
  virtual ~Module() = default;

  // Until `Process` is due; negative when it is late.
  virtual int64_t NextProcessDelayMs() = 0;
  virtual void Process() = 0;
};

class RefCountedModule : public Module {
 public:
  // Both return the new count.
  virtual int AddRef() const = 0;
  virtual int Release() const = 0;
};

// The one way to the microphone and the loudspeaker. `AudioDeviceModuleImpl::Create` makes it.
//
//   RegisterAudioCallback, SetAudioDeviceEventListener, SetConfig, Init
//   InitRecording, StartRecording ... StopRecording      (and the same for playout)
//   Terminate
//
// Recorded sound arrives at the device's rate, which can change with the route. Playout is asked
// for at the encoder's rate and converted.
//
// Every call, from `Create` to the last `Release`, is made on the module's thread. Results are 0
// for success and -1 for failure. Before `Init` the operations fail and the questions answer
// false, except in the groups that say otherwise.
class AudioDeviceModule : public RefCountedModule {
 public:
  // Wiring and life cycle; these work before `Init`. Nothing that is passed by pointer is owned,
  // and the transport and the observers change only while their direction is stopped.
  virtual int32_t RegisterAudioCallback(AudioTransport* transport) = 0;
  virtual int32_t UnRegisterAudioCallback(AudioTransport* transport) = 0;
  virtual void SetAudioDeviceEventListener(AudioDeviceListenerInterface* listener) = 0;
  virtual int32_t RegisterEventObserver(AudioDeviceEventObserver* observer) = 0;
  // Type 0, the recorded sound, is the only one.
  virtual int32_t RegistDataOberver(int32_t type, AudioCapturedObserver* observer) = 0;
  virtual int32_t UnRegistDataOberver(int32_t type) = 0;
  virtual int32_t SetConfig(const AudioDeviceConfig& config) = 0;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;
  virtual int32_t ActiveAudioLayer(int32_t* layer) const = 0;
  virtual int32_t LastError() const = 0;
  // What the device met in the last opening or start of a direction, if that failed, naming it:
  // "ALSA device "x": busy". Empty if it succeeded or the device said nothing.
  virtual std::string LastFailure() const = 0;
  // Whether that failure was the output device's: the directions share one I/O unit, so
  // `InitRecording` fails when the output cannot be had, too.
  virtual bool LastFailureIsTheOutputs() const = 0;

  // The two directions. They share one I/O unit, so `InitRecording` fails if either of the
  // configured devices is missing, and `InitPlayout` if the output is.
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t RecordingDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t PlayoutSampleRate(uint32_t* sample_rate) const = 0;
  virtual int32_t RecordingSampleRate(uint32_t* sample_rate) const = 0;
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool* enabled) const = 0;

  // The audio session; these work before `Init`.
  virtual int32_t GetPlayoutAudioParameters(AudioParameters* parameters) const = 0;
  virtual int32_t GetRecordAudioParameters(AudioParameters* parameters) const = 0;
  virtual int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) = 0;
  virtual bool IsDefaultAudioRouteToSpeakerphone() const = 0;
  virtual int32_t EnableSpeakerphone(bool enable) = 0;
  virtual int32_t ResetSpeakerphone(bool enable) = 0;
  // Takes bits of `ZorvAudioSessionOperationRestriction`.
  virtual int32_t SetAudioSessionOperationRestriction(int32_t restriction) = 0;
  virtual int32_t SetDeviceVolumeType(DeviceVolumeType type) = 0;
  virtual void SetBackgroundState(bool is_background) = 0;

  // Supervision and recovery; these work before `Init`.
  virtual void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) = 0;
  virtual void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) = 0;
  virtual void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold) = 0;
  virtual int32_t ResetRecording() = 0;
  virtual int32_t ResetPlayout() = 0;
  virtual void CollectAudioDeviceEvents(AudioDeviceEvent event, int32_t result, int64_t ms) = 0;

  // From here on: controls that a device may offer. `AudioDeviceGeneric` gives the answers of one
  // that does not, which is the case on this platform.

  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  virtual int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) = 0;
  virtual int32_t RefreshPlayoutDevices() = 0;
  virtual int32_t RefreshRecordingDevices() = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetPlayoutDevice(DefaultDeviceType type) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(DefaultDeviceType type) = 0;
  virtual int32_t PlayoutIsAvailable(bool* available) = 0;
  virtual int32_t RecordingIsAvailable(bool* available) = 0;

  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() const = 0;
  virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t HighestSpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t LowestSpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t SpeakerVolumeStepSize(uint16_t* step) const = 0;
  virtual int32_t SetWaveOutVolume(uint16_t left, uint16_t right) = 0;
  virtual int32_t WaveOutVolume(uint16_t* left, uint16_t* right) const = 0;
  virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool* enabled) const = 0;

  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() const = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t HighestMicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t LowestMicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t* step) const = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool* enabled) const = 0;
  virtual int32_t MicrophoneBoostIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t MicrophoneBoost(bool* enabled) const = 0;
  virtual int32_t SetMicrophoneBoostLevel(float level) = 0;
  virtual int32_t MicrophoneBoostLevel(float* level) const = 0;
  virtual int32_t MicrophoneBoostLevelRange(float* lowest, float* highest, float* step) const = 0;
  virtual int32_t SetAGC(bool enable) = 0;
  virtual bool AGC() const = 0;

  virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* enabled) const = 0;
  virtual int32_t SetRecordingChannel(ChannelType channel) = 0;
  virtual int32_t RecordingChannel(ChannelType* channel) const = 0;
  virtual int32_t SetPlayoutBuffer(PlayoutBufferType type, uint16_t size_ms) = 0;
  virtual int32_t PlayoutBuffer(PlayoutBufferType* type, uint16_t* size_ms) const = 0;
  virtual int32_t SetPlayoutSampleRate(uint32_t sample_rate) = 0;
  virtual int32_t SetRecordingSampleRate(uint32_t sample_rate) = 0;

  virtual bool BuiltInAECIsAvailable() const = 0;
  virtual bool BuiltInAGCIsAvailable() const = 0;
  virtual bool BuiltInNSIsAvailable() const = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual int32_t EnableBuiltInAGC(bool enable) = 0;
  virtual int32_t EnableBuiltInNS(bool enable) = 0;
  virtual bool IsHardwareEarbackSupported() const = 0;
  virtual int32_t EnableHardwareEarback(bool enable) = 0;
  virtual int32_t SetHardwareEarbackVolume(int32_t volume) = 0;

  virtual int32_t StartRawOutputFileRecording(const char* file) = 0;
  virtual int32_t StopRawOutputFileRecording() = 0;
  virtual int32_t StartRawInputFileRecording(const char* file) = 0;
  virtual int32_t StopRawInputFileRecording() = 0;
  virtual int32_t CPULoad(uint16_t* load) const = 0;
  // Must never be called: `ResetRecording` and `ResetPlayout` do this work.
  virtual int32_t ResetAudioDevice() = 0;
};

}  // namespace rtmedia
