#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/device/audio_device_generic.h"
#include "audio/device/audio_device_module.h"
#include "base/ref_count.h"

namespace rtc {
class Thread;
}

namespace rtmedia {

class AudioDeviceBuffer;
class AudioDeviceMonitor;

// The audio device module: the platform's device, the buffer that carries its blocks to and from
// the transport, and the monitor that restarts it. `AudioDeviceModule` describes the operations;
// this class guards, logs and times them, and passes the device's notifications to the listener.
class AudioDeviceModuleImpl : public AudioDeviceModule, private IAudioDeviceEventListener {
 public:
  // `worker_thread` is the module's thread and must outlive it. `audio_layer` is only logged; `id`
  // and `flag` have no effect.
  static rtc::RefPtr<AudioDeviceModule> Create(int32_t id, int32_t audio_layer,
                                               rtc::Thread* worker_thread, bool flag);

  int64_t NextProcessDelayMs() override;
  void Process() override;

  int32_t RegisterAudioCallback(AudioTransport* transport) override;
  int32_t UnRegisterAudioCallback(AudioTransport* transport) override;
  void SetAudioDeviceEventListener(AudioDeviceListenerInterface* listener) override;
  int32_t RegisterEventObserver(AudioDeviceEventObserver* observer) override;
  int32_t RegistDataOberver(int32_t type, AudioCapturedObserver* observer) override;
  int32_t UnRegistDataOberver(int32_t type) override;
  int32_t SetConfig(const AudioDeviceConfig& config) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int32_t ActiveAudioLayer(int32_t* layer) const override;
  int32_t LastError() const override;
  std::string LastFailure() const override;
  bool LastFailureIsTheOutputs() const override;

  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  int32_t PlayoutSampleRate(uint32_t* sample_rate) const override;
  int32_t RecordingSampleRate(uint32_t* sample_rate) const override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;

  int32_t GetPlayoutAudioParameters(AudioParameters* parameters) const override;
  int32_t GetRecordAudioParameters(AudioParameters* parameters) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  bool IsDefaultAudioRouteToSpeakerphone() const override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t ResetSpeakerphone(bool enable) override;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(DeviceVolumeType type) override;
  void SetBackgroundState(bool is_background) override;

  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) override;
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) override;
  void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold) override;
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;
  void CollectAudioDeviceEvents(AudioDeviceEvent event, int32_t result, int64_t ms) override;

  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t RefreshPlayoutDevices() override;
  int32_t RefreshRecordingDevices() override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(DefaultDeviceType type) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(DefaultDeviceType type) override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t RecordingIsAvailable(bool* available) override;

  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t HighestSpeakerVolume(uint32_t* volume) const override;
  int32_t LowestSpeakerVolume(uint32_t* volume) const override;
  int32_t SpeakerVolumeStepSize(uint16_t* step) const override;
  int32_t SetWaveOutVolume(uint16_t left, uint16_t right) override;
  int32_t WaveOutVolume(uint16_t* left, uint16_t* right) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;

  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t HighestMicrophoneVolume(uint32_t* volume) const override;
  int32_t LowestMicrophoneVolume(uint32_t* volume) const override;
  int32_t MicrophoneVolumeStepSize(uint16_t* step) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t MicrophoneBoostIsAvailable(bool* available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t MicrophoneBoost(bool* enabled) const override;
  int32_t SetMicrophoneBoostLevel(float level) override;
  int32_t MicrophoneBoostLevel(float* level) const override;
  int32_t MicrophoneBoostLevelRange(float* lowest, float* highest, float* step) const override;
  int32_t SetAGC(bool enable) override;
  bool AGC() const override;

  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t SetRecordingChannel(ChannelType channel) override;
  int32_t RecordingChannel(ChannelType* channel) const override;
  int32_t SetPlayoutBuffer(PlayoutBufferType type, uint16_t size_ms) override;
  int32_t PlayoutBuffer(PlayoutBufferType* type, uint16_t* size_ms) const override;
  int32_t SetPlayoutSampleRate(uint32_t sample_rate) override;
  int32_t SetRecordingSampleRate(uint32_t sample_rate) override;

  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;
  bool IsHardwareEarbackSupported() const override;
  int32_t EnableHardwareEarback(bool enable) override;
  int32_t SetHardwareEarbackVolume(int32_t volume) override;

  int32_t StartRawOutputFileRecording(const char* file) override;
  int32_t StopRawOutputFileRecording() override;
  int32_t StartRawInputFileRecording(const char* file) override;
  int32_t StopRawInputFileRecording() override;
  int32_t CPULoad(uint16_t* load) const override;
  int32_t ResetAudioDevice() override;

 protected:
  AudioDeviceModuleImpl(int32_t audio_layer, rtc::Thread* worker_thread);
  ~AudioDeviceModuleImpl() override;

 private:
  void OnAudioDeviceChanged(int32_t device_type) override;
  void OnAudioDeviceInterrupted(bool interrupted) override;
  void OnAudioSourceChanged() override;
  void OnAudioDeviceVolume(int32_t volume) override;
  void OnAudioDeviceMute(bool muted) override;
  void IOSAudioRouteChangeCallback(int32_t device_type) override;

  // Each of these logs under the name of the `operation` that calls it.
  template <typename... Arguments>
  void LogCall(const char* operation, Arguments... arguments) const;
  // Logs the call and tells whether the module is initialised.
  template <typename... Arguments>
  bool Enter(const char* operation, Arguments... arguments) const;
  template <typename T>
  T Output(const char* operation, T value) const;
  // Copies the device's answer to `out` unless it fails.
  template <typename T, typename Getter>
  int32_t Fetch(Getter getter, T* out) const;
  // `Enter`, `Fetch` and `Output` in one.
  template <typename T, typename Getter>
  int32_t Query(const char* operation, Getter getter, T* out, const char* failure = nullptr) const;
  int16_t CountDevices(const char* operation, int16_t count, AudioDeviceEvent event_if_none);
  template <typename Getter>
  int32_t QueryDeviceName(const char* operation, Getter getter, uint16_t index, char* name,
                          char* guid);
  // Accounts for the outcome of an operation that began at `start_ms`.
  int32_t Finish(const char* operation, int32_t result, std::optional<AudioDeviceEvent> event,
                 int64_t start_ms);
  void ReportCost(const char* operation, int32_t result, AudioDeviceEvent event, int64_t start_ms);

  const int32_t audio_layer_;
  // In this order: the device writes to the buffer, and the monitor drives the device.
  const std::unique_ptr<AudioDeviceBuffer> buffer_;
  const std::unique_ptr<AudioDeviceGeneric> device_;
  const std::unique_ptr<AudioDeviceMonitor> monitor_;
  AudioDeviceListenerInterface* listener_ = nullptr;

  std::mutex observer_mutex_;
  AudioDeviceEventObserver* event_observer_ = nullptr;

  bool initialized_ = false;
  bool first_event_reported_ = false;
  int32_t last_error_ = 0;
  int64_t last_process_time_ms_;
  int64_t init_cost_ms_ = 0;
};

}  // namespace rtmedia
