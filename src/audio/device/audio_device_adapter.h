#pragma once

#include <optional>

#include "audio/device/platform_audio_device.h"
#include "audio/device/virtual_audio_devices.h"

namespace rtmedia {

// The platform's device, with a virtual device in place of each direction that the configuration
// marks as external. Such a direction touches neither the I/O unit nor the audio session, and what
// is asked of its hardware succeeds without effect. Module's thread only.
class AudioDeviceIOSAdapter final : public AudioDeviceIOS {
 public:
  using AudioDeviceIOS::AudioDeviceIOS;
  ~AudioDeviceIOSAdapter() override { Terminate(); }

  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;

  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t ResetPlayout() override;
  int32_t PlayoutDelay(uint16_t& delay_ms) const override;
  int32_t GetPlayoutAudioParameters(AudioParameters& parameters) const override;

  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t ResetRecording() override;
  int32_t RecordingDelay(uint16_t& delay_ms) const override;
  int32_t GetRecordAudioParameters(AudioParameters& parameters) const override;

  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool& enabled) const override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(DeviceVolumeType type) override;

 private:
  bool IsAllVirtual() const { return recorder_ && player_; }

  std::optional<VirtualAudioRecorder> recorder_;
  std::optional<VirtualAudioPlayer> player_;
};

}  // namespace rtmedia
