// AudioDeviceModuleImpl: the controls that a device may or may not offer.

#include "audio/device/audio_device_buffer.h"
#include "audio/device/audio_device_impl.h"
#include "audio/device/audio_device_impl_helpers.h"
#include "base/checks.h"

namespace rtmedia {
namespace {

constexpr int32_t kLastErrorBadArgument = 1;
constexpr uint16_t kMinPlayoutBufferMs = 10;
constexpr uint16_t kMaxPlayoutBufferMs = 250;

const char* ToString(ChannelType channel) {
  if (channel == ChannelType::kLeft) return "left";
  return channel == ChannelType::kBoth ? "both" : "right";
}

const char* ToString(PlayoutBufferType type) {
  if (type == PlayoutBufferType::kFixed) return "fixed buffer";
  return type == PlayoutBufferType::kAdaptive ? "adaptive buffer" : "?";
}

}  // namespace

int16_t AudioDeviceModuleImpl::CountDevices(const char* operation, int16_t count,
                                            AudioDeviceEvent event_if_none) {
  Output(operation, count);
  if (count <= 0) CollectAudioDeviceEvents(event_if_none, -1, 0);
  return count;
}

template <typename Getter>
int32_t AudioDeviceModuleImpl::QueryDeviceName(const char* operation, Getter getter, uint16_t index,
                                               char* name, char* guid) {
  if (!Enter(operation, index, "...")) return -1;
  if (name == nullptr) {
    last_error_ = kLastErrorBadArgument;
    return -1;
  }
  if (std::invoke(getter, device_, index, name, guid) == -1) return -1;
  MODULE_LOG_AS(LS_INFO, operation) << "output: name = " << name;
  if (guid != nullptr) MODULE_LOG_AS(LS_INFO, operation) << "output: guid = " << guid;
  return 0;
}

int16_t AudioDeviceModuleImpl::PlayoutDevices() {
  if (!Enter(__func__)) return -1;
  return CountDevices(__func__, device_->PlayoutDevices(), AudioDeviceEvent::kNoPlayoutDevice);
}

int32_t AudioDeviceModuleImpl::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
  return QueryDeviceName(__func__, &AudioDeviceGeneric::PlayoutDeviceName, index, name, guid);
}

int32_t AudioDeviceModuleImpl::RefreshPlayoutDevices() { return device_->RefreshPlayoutDevices(); }

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
  return Enter(__func__, index) ? device_->SetPlayoutDevice(index) : -1;
}

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(DefaultDeviceType type) {
  return Enter(__func__) ? device_->SetPlayoutDevice(type) : -1;
}

int32_t AudioDeviceModuleImpl::PlayoutIsAvailable(bool* available) {
  return Query(__func__, &AudioDeviceGeneric::PlayoutIsAvailable, available);
}

int16_t AudioDeviceModuleImpl::RecordingDevices() {
  if (!Enter(__func__)) return -1;
  return CountDevices(__func__, device_->RecordingDevices(), AudioDeviceEvent::kNoRecordingDevice);
}

int32_t AudioDeviceModuleImpl::RecordingDeviceName(uint16_t index, char* name, char* guid) {
  return QueryDeviceName(__func__, &AudioDeviceGeneric::RecordingDeviceName, index, name, guid);
}

int32_t AudioDeviceModuleImpl::RefreshRecordingDevices() {
  return device_->RefreshRecordingDevices();
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
  return Enter(__func__, index) ? device_->SetRecordingDevice(index) : -1;
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(DefaultDeviceType type) {
  return Enter(__func__) ? device_->SetRecordingDevice(type) : -1;
}

int32_t AudioDeviceModuleImpl::RecordingIsAvailable(bool* available) {
  return Query(__func__, &AudioDeviceGeneric::RecordingIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::InitSpeaker() {
  return Enter(__func__) ? device_->InitSpeaker() : -1;
}

bool AudioDeviceModuleImpl::SpeakerIsInitialized() const {
  return Enter(__func__) && Output(__func__, device_->SpeakerIsInitialized());
}

int32_t AudioDeviceModuleImpl::SpeakerVolumeIsAvailable(bool* available) {
  return Query(__func__, &AudioDeviceGeneric::SpeakerVolumeIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::SetSpeakerVolume(uint32_t volume) {
  return Enter(__func__, volume) ? device_->SetSpeakerVolume(volume) : -1;
}

int32_t AudioDeviceModuleImpl::SpeakerVolume(uint32_t* volume) const {
  return Query(__func__, &AudioDeviceGeneric::SpeakerVolume, volume);
}

int32_t AudioDeviceModuleImpl::HighestSpeakerVolume(uint32_t* volume) const {
  return initialized_ ? Fetch(&AudioDeviceGeneric::HighestSpeakerVolume, volume) : -1;
}

int32_t AudioDeviceModuleImpl::LowestSpeakerVolume(uint32_t* volume) const {
  return initialized_ ? Fetch(&AudioDeviceGeneric::LowestSpeakerVolume, volume) : -1;
}

int32_t AudioDeviceModuleImpl::SpeakerVolumeStepSize(uint16_t* step) const {
  return Query(__func__, &AudioDeviceGeneric::SpeakerVolumeStepSize, step,
               "failed to retrieve the speaker-volume step size");
}

int32_t AudioDeviceModuleImpl::SpeakerMuteIsAvailable(bool* available) {
  return Query(__func__, &AudioDeviceGeneric::SpeakerMuteIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::SetSpeakerMute(bool enable) {
  return Enter(__func__, enable) ? device_->SetSpeakerMute(enable) : -1;
}

int32_t AudioDeviceModuleImpl::SpeakerMute(bool* enabled) const {
  return Query(__func__, &AudioDeviceGeneric::SpeakerMute, enabled);
}

int32_t AudioDeviceModuleImpl::InitMicrophone() {
  return Enter(__func__) ? device_->InitMicrophone() : -1;
}

bool AudioDeviceModuleImpl::MicrophoneIsInitialized() const {
  return Enter(__func__) && Output(__func__, device_->MicrophoneIsInitialized());
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeIsAvailable(bool* available) {
  return Query(__func__, &AudioDeviceGeneric::MicrophoneVolumeIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneVolume(uint32_t volume) {
  return Enter(__func__, volume) ? device_->SetMicrophoneVolume(volume) : -1;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolume(uint32_t* volume) const {
  return Query(__func__, &AudioDeviceGeneric::MicrophoneVolume, volume);
}

int32_t AudioDeviceModuleImpl::HighestMicrophoneVolume(uint32_t* volume) const {
  return initialized_ ? Fetch(&AudioDeviceGeneric::HighestMicrophoneVolume, volume) : -1;
}

int32_t AudioDeviceModuleImpl::LowestMicrophoneVolume(uint32_t* volume) const {
  return initialized_ ? Fetch(&AudioDeviceGeneric::LowestMicrophoneVolume, volume) : -1;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeStepSize(uint16_t* step) const {
  return Query(__func__, &AudioDeviceGeneric::MicrophoneVolumeStepSize, step);
}

int32_t AudioDeviceModuleImpl::MicrophoneMuteIsAvailable(bool* available) {
  return Query(__func__, &AudioDeviceGeneric::MicrophoneMuteIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneMute(bool enable) {
  return Enter(__func__, enable) ? device_->SetMicrophoneMute(enable) : -1;
}

int32_t AudioDeviceModuleImpl::MicrophoneMute(bool* enabled) const {
  return Query(__func__, &AudioDeviceGeneric::MicrophoneMute, enabled);
}

int32_t AudioDeviceModuleImpl::SetWaveOutVolume(uint16_t left, uint16_t right) {
  return Enter(__func__, left, right) ? device_->SetWaveOutVolume(left, right) : -1;
}

int32_t AudioDeviceModuleImpl::WaveOutVolume(uint16_t* left, uint16_t* right) const {
  uint16_t left_volume = 0;
  uint16_t right_volume = 0;
  if (!Enter(__func__) || device_->WaveOutVolume(left_volume, right_volume) == -1) return -1;
  *left = left_volume;
  *right = right_volume;
  MODULE_LOG(LS_INFO) << "output: " << *left << ", " << *right;
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneBoostIsAvailable(bool* available) {
  return Query(__func__, &AudioDeviceGeneric::MicrophoneBoostIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneBoost(bool enable) {
  return Enter(__func__, enable) ? device_->SetMicrophoneBoost(enable) : -1;
}

int32_t AudioDeviceModuleImpl::MicrophoneBoost(bool* enabled) const {
  return Query(__func__, &AudioDeviceGeneric::MicrophoneBoost, enabled);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneBoostLevel(float level) {
  return Enter(__func__) ? device_->SetMicrophoneBoostLevel(level) : -1;
}

int32_t AudioDeviceModuleImpl::MicrophoneBoostLevel(float* level) const {
  NEXO_LOG(LS_VERBOSE) << __func__;
  if (!initialized_) return -1;
  float value = 0;
  if (const int32_t result = device_->MicrophoneBoostLevel(value); result < 0) return result;
  if (level != nullptr) *level = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneBoostLevelRange(float* lowest, float* highest,
                                                         float* step) const {
  NEXO_LOG(LS_VERBOSE) << __func__;
  if (!initialized_) return -1;
  float range[3] = {};
  const int32_t result = device_->MicrophoneBoostLevelRange(range[0], range[1], range[2]);
  if (result < 0) return result;
  if (lowest != nullptr) *lowest = range[0];
  if (highest != nullptr) *highest = range[1];
  if (step != nullptr) *step = range[2];
  return 0;
}

int32_t AudioDeviceModuleImpl::SetAGC(bool enable) {
  return Enter(__func__, enable) ? device_->SetAGC(enable) : -1;
}

bool AudioDeviceModuleImpl::AGC() const { return Enter(__func__) && device_->AGC(); }

int32_t AudioDeviceModuleImpl::StereoPlayoutIsAvailable(bool* available) const {
  return Query(__func__, &AudioDeviceGeneric::StereoPlayoutIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::StereoPlayout(bool* enabled) const {
  return Query(__func__, &AudioDeviceGeneric::StereoPlayout, enabled);
}

int32_t AudioDeviceModuleImpl::StereoRecordingIsAvailable(bool* available) const {
  return Query(__func__, &AudioDeviceGeneric::StereoRecordingIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::StereoRecording(bool* enabled) const {
  return Query(__func__, &AudioDeviceGeneric::StereoRecording, enabled);
}

int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
  if (!Enter(__func__, enable)) return -1;
  if (device_->PlayoutIsInitialized()) {
    MODULE_LOG(LS_ERROR) << "unable to set stereo mode while playing side is initialized";
    return -1;
  }
  if (device_->SetStereoPlayout(enable) != 0) {
    MODULE_LOG(LS_WARNING) << "stereo playout is not supported";
    return -1;
  }
  buffer_->SetPlayoutChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
  if (!Enter(__func__, enable)) return -1;
  if (device_->RecordingIsInitialized()) {
    MODULE_LOG(LS_WARNING) << "recording in stereo is not supported";
    return -1;
  }
  if (device_->SetStereoRecording(enable) == -1) {
    MODULE_LOG(LS_WARNING) << "failed to change stereo recording";
    return -1;
  }
  buffer_->SetRecordingChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetRecordingChannel(ChannelType channel) {
  if (!Enter(__func__, ToString(channel))) return -1;
  if (bool stereo = false; device_->StereoRecording(stereo) == -1) {
    MODULE_LOG(LS_WARNING) << "recording in stereo is not supported";
    return -1;
  }
  return buffer_->SetRecordingChannel(channel);
}

int32_t AudioDeviceModuleImpl::RecordingChannel(ChannelType* channel) const {
  ChannelType value{};
  if (!Enter(__func__) || buffer_->RecordingChannel(value) == -1) return -1;
  *channel = value;
  Output(__func__, ToString(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::SetPlayoutBuffer(PlayoutBufferType type, uint16_t size_ms) {
  MODULE_LOG(LS_INFO) << "SetPlayoutBuffer(" << ToString(type) << ", " << size_ms << "ms)";
  if (!initialized_) return -1;
  if (device_->PlayoutIsInitialized()) {
    MODULE_LOG(LS_ERROR) << "unable to modify the playout buffer while playing side is initialized";
    return -1;
  }
  if (type == PlayoutBufferType::kFixed &&
      (size_ms < kMinPlayoutBufferMs || size_ms > kMaxPlayoutBufferMs)) {
    MODULE_LOG(LS_ERROR) << "size parameter is out of range";
    return -1;
  }
  const int32_t result = device_->SetPlayoutBuffer(type, size_ms);
  if (result == -1) {
    MODULE_LOG(LS_ERROR) << "failed to set the playout buffer (error: " << last_error_ << ")";
  }
  return result;
}

int32_t AudioDeviceModuleImpl::PlayoutBuffer(PlayoutBufferType* type, uint16_t* size_ms) const {
  if (!Enter(__func__)) return -1;
  PlayoutBufferType device_type{};
  uint16_t device_size_ms = 0;
  if (device_->PlayoutBuffer(device_type, device_size_ms) == -1) {
    MODULE_LOG(LS_ERROR) << "failed to retrieve the buffer type and size";
    return -1;
  }
  *type = device_type;
  *size_ms = device_size_ms;
  MODULE_LOG(LS_INFO) << "output: type = " << static_cast<int>(*type) << ", sizeMS = " << *size_ms;
  return 0;
}

int32_t AudioDeviceModuleImpl::SetPlayoutSampleRate(uint32_t sample_rate) {
  return Enter(__func__, sample_rate) && device_->SetPlayoutSampleRate(sample_rate) == 0 ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::SetRecordingSampleRate(uint32_t sample_rate) {
  return Enter(__func__, sample_rate) && device_->SetRecordingSampleRate(sample_rate) == 0 ? 0 : -1;
}

bool AudioDeviceModuleImpl::BuiltInAECIsAvailable() const {
  return Enter(__func__) && Output(__func__, device_->BuiltInAECIsAvailable());
}

int32_t AudioDeviceModuleImpl::EnableBuiltInAEC(bool enable) {
  return Enter(__func__, enable) ? Output(__func__, device_->EnableBuiltInAEC(enable)) : -1;
}

bool AudioDeviceModuleImpl::BuiltInAGCIsAvailable() const {
  return Enter(__func__) && Output(__func__, device_->BuiltInAGCIsAvailable());
}

int32_t AudioDeviceModuleImpl::EnableBuiltInAGC(bool enable) {
  return Enter(__func__, enable) ? Output(__func__, device_->EnableBuiltInAGC(enable)) : -1;
}

bool AudioDeviceModuleImpl::BuiltInNSIsAvailable() const {
  return Enter(__func__) && Output(__func__, device_->BuiltInNSIsAvailable());
}

int32_t AudioDeviceModuleImpl::EnableBuiltInNS(bool enable) {
  return Enter(__func__, enable) ? Output(__func__, device_->EnableBuiltInNS(enable)) : -1;
}

bool AudioDeviceModuleImpl::IsHardwareEarbackSupported() const {
  return Enter(__func__) && Output(__func__, device_->IsHardwareEarbackSupported());
}

int32_t AudioDeviceModuleImpl::EnableHardwareEarback(bool enable) {
  return Enter(__func__, enable) ? Output(__func__, device_->EnableHardwareEarback(enable)) : -1;
}

int32_t AudioDeviceModuleImpl::SetHardwareEarbackVolume(int32_t volume) {
  return Enter(__func__, volume) ? Output(__func__, device_->SetHardwareEarbackVolume(volume)) : -1;
}

int32_t AudioDeviceModuleImpl::StartRawOutputFileRecording(const char* file) {
  return Enter(__func__) && file != nullptr ? buffer_->StartOutputFileRecording(file) : -1;
}

int32_t AudioDeviceModuleImpl::StopRawOutputFileRecording() {
  return Enter(__func__) ? buffer_->StopOutputFileRecording() : -1;
}

int32_t AudioDeviceModuleImpl::StartRawInputFileRecording(const char* file) {
  return Enter(__func__) && file != nullptr ? buffer_->StartInputFileRecording(file) : -1;
}

int32_t AudioDeviceModuleImpl::StopRawInputFileRecording() {
  return Enter(__func__) ? buffer_->StopInputFileRecording() : -1;
}

int32_t AudioDeviceModuleImpl::CPULoad(uint16_t* load) const {
  return Query(__func__, &AudioDeviceGeneric::CPULoad, load, "failed to retrieve the CPU load");
}

int32_t AudioDeviceModuleImpl::ResetAudioDevice() {
  LogCall(__func__);
  NEXO_FATAL() << "Should never be called";
}

}  // namespace rtmedia
