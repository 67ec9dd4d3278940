#include "audio/device/audio_device_adapter.h"

#include "audio/device/audio_device_buffer.h"
#include "base/logging.h"

namespace rtmedia {
namespace {

int32_t NothingToReset(const char* operation) {
  NEXO_LOG(LS_INFO) << operation << " virtual device, no need to reset.";
  return 0;
}

}  // namespace

int32_t AudioDeviceIOSAdapter::Init() {
  recorder_.reset();
  player_.reset();
  audio_device_buffer()->SetVirtualRecording(false);
  audio_device_buffer()->SetVirtualPlayout(false);
  if (config().use_external_audio_recorder) {
    recorder_.emplace(config().external_audio_record_samplerate,
                      config().external_audio_record_channels);
    recorder_->AttachAudioBuffer(audio_device_buffer());
    recorder_->Init();
  }
  if (config().use_external_audio_player) {
    player_.emplace(config().external_audio_play_samplerate, config().external_audio_play_channels);
    player_->AttachAudioBuffer(audio_device_buffer());
    player_->Init();
  }
  return IsAllVirtual() ? 0 : AudioDeviceIOS::Init();
}

int32_t AudioDeviceIOSAdapter::Terminate() {
  if (recorder_) recorder_->Terminate();
  if (player_) player_->Terminate();
  return IsAllVirtual() ? 0 : AudioDeviceIOS::Terminate();
}

bool AudioDeviceIOSAdapter::Initialized() const {
  return (!recorder_ || recorder_->Initialized()) && (!player_ || player_->Initialized()) &&
         (IsAllVirtual() || AudioDeviceIOS::Initialized());
}

int32_t AudioDeviceIOSAdapter::InitPlayout() {
  return player_ ? player_->InitPlayout() : AudioDeviceIOS::InitPlayout();
}

bool AudioDeviceIOSAdapter::PlayoutIsInitialized() const {
  return player_ ? player_->PlayoutIsInitialized() : AudioDeviceIOS::PlayoutIsInitialized();
}

int32_t AudioDeviceIOSAdapter::StartPlayout() {
  return player_ ? player_->StartPlayout() : AudioDeviceIOS::StartPlayout();
}

int32_t AudioDeviceIOSAdapter::StopPlayout() {
  return player_ ? player_->StopPlayout() : AudioDeviceIOS::StopPlayout();
}

bool AudioDeviceIOSAdapter::Playing() const {
  return player_ ? player_->Playing() : AudioDeviceIOS::Playing();
}

int32_t AudioDeviceIOSAdapter::ResetPlayout() {
  return player_ ? NothingToReset(__func__) : AudioDeviceIOS::ResetPlayout();
}

int32_t AudioDeviceIOSAdapter::PlayoutDelay(uint16_t& delay_ms) const {
  return player_ ? 0 : AudioDeviceIOS::PlayoutDelay(delay_ms);
}

int32_t AudioDeviceIOSAdapter::GetPlayoutAudioParameters(AudioParameters& parameters) const {
  return player_ ? 0 : AudioDeviceIOS::GetPlayoutAudioParameters(parameters);
}

int32_t AudioDeviceIOSAdapter::InitRecording() {
  return recorder_ ? recorder_->InitRecording() : AudioDeviceIOS::InitRecording();
}

bool AudioDeviceIOSAdapter::RecordingIsInitialized() const {
  return recorder_ ? recorder_->RecordingIsInitialized() : AudioDeviceIOS::RecordingIsInitialized();
}

int32_t AudioDeviceIOSAdapter::StartRecording() {
  return recorder_ ? recorder_->StartRecording() : AudioDeviceIOS::StartRecording();
}

int32_t AudioDeviceIOSAdapter::StopRecording() {
  return recorder_ ? recorder_->StopRecording() : AudioDeviceIOS::StopRecording();
}

bool AudioDeviceIOSAdapter::Recording() const {
  return recorder_ ? recorder_->Recording() : AudioDeviceIOS::Recording();
}

int32_t AudioDeviceIOSAdapter::ResetRecording() {
  return recorder_ ? NothingToReset(__func__) : AudioDeviceIOS::ResetRecording();
}

int32_t AudioDeviceIOSAdapter::RecordingDelay(uint16_t& delay_ms) const {
  return recorder_ ? 0 : AudioDeviceIOS::RecordingDelay(delay_ms);
}

int32_t AudioDeviceIOSAdapter::GetRecordAudioParameters(AudioParameters& parameters) const {
  return recorder_ ? 0 : AudioDeviceIOS::GetRecordAudioParameters(parameters);
}

int32_t AudioDeviceIOSAdapter::SetLoudspeakerStatus(bool enable) {
  return player_ ? 0 : AudioDeviceIOS::SetLoudspeakerStatus(enable);
}

int32_t AudioDeviceIOSAdapter::GetLoudspeakerStatus(bool& enabled) const {
  return player_ ? 0 : AudioDeviceIOS::GetLoudspeakerStatus(enabled);
}

int32_t AudioDeviceIOSAdapter::EnableSpeakerphone(bool enable) {
  return player_ ? 0 : AudioDeviceIOS::EnableSpeakerphone(enable);
}

int32_t AudioDeviceIOSAdapter::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  return IsAllVirtual() ? 0 : AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone(enable);
}

int32_t AudioDeviceIOSAdapter::SetAudioSessionOperationRestriction(int32_t restriction) {
  return IsAllVirtual() ? 0 : AudioDeviceIOS::SetAudioSessionOperationRestriction(restriction);
}

int32_t AudioDeviceIOSAdapter::SetDeviceVolumeType(DeviceVolumeType type) {
  return IsAllVirtual() ? 0 : AudioDeviceIOS::SetDeviceVolumeType(type);
}

}  // namespace rtmedia
