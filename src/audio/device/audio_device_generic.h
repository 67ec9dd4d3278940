/*
 * Sets the contract between the audio device module and a platform's device: the module drives the
 * device through virtual calls, and the device reports back through a listener. What a platform
 * must supply is pure virtual; the rest has default answers, so an implementation overrides just
 * what it can really do. Values go out by reference, next to a result code that tells whether they
 * were written. The listener pointer is the only data held here, and derived classes reach it
 * through a protected getter.
 */
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "audio/device/audio_device_config.h"
#include "audio/device/audio_device_types.h"

namespace rtmedia {

// Only a pointer to it crosses this interface, so the declaration is enough; an implementation
// that uses the buffer includes its header itself.
class AudioDeviceBuffer;

// What a device tells the module, on the module's thread. `device_type` is an `AudioRouteType`.
class IAudioDeviceEventListener {
 public:
  virtual ~IAudioDeviceEventListener() = default;

  // Pure like the others below, so a listener has to answer each event, if only with an empty
  // body.
  virtual void OnAudioDeviceChanged(int32_t device_type) = 0;
  virtual void OnAudioDeviceInterrupted(bool interrupted) = 0;
  virtual void OnAudioSourceChanged() = 0;
  virtual void OnAudioDeviceVolume(int32_t volume) = 0;
  virtual void OnAudioDeviceMute(bool muted) = 0;
  // Carries a device type as `OnAudioDeviceChanged` does, but the module passes the two on as
  // different events, so one does not stand in for the other.
  virtual void IOSAudioRouteChangeCallback(int32_t device_type) = 0;
};

// A platform's audio device, as the module drives it. The operations mean what they mean in
// `AudioDeviceModule`, and are called on the module's thread.
class AudioDeviceGeneric {
 public:
  // Virtual so that a device can be deleted through a pointer to this base.
  virtual ~AudioDeviceGeneric() = default;

  // The module calls this before `Init`, so a device can already report events while it starts. It
  // is not virtual: the pointer lives in this base.
  void SetAudioDeviceEventListener(IAudioDeviceEventListener* listener);

  // Called from the module's constructor, before the device is configured or started. The module
  // owns the buffer and lends the pointer.
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;
  virtual int32_t SetConfig(const AudioDeviceConfig& config) = 0;
  // Anything but 0 counts as a failed start, and the module then stays uninitialized.
  virtual int32_t Init() = 0;
  // The module takes exactly -1 as failure here, unlike `Init`, and then remains initialized.
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;

  // The module asks `PlayoutIsInitialized` first and skips this call when that is true;
  // `StartPlayout` is guarded by `Playing` in the same way.
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t ResetPlayout() = 0;
  virtual int32_t PlayoutDelay(uint16_t& delay_ms) const = 0;
  virtual int32_t GetPlayoutAudioParameters(AudioParameters& parameters) const = 0;

  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  // The module forwards this only while `Recording` is true, so it restarts a running direction
  // and need not open an idle one.
  virtual int32_t ResetRecording() = 0;
  virtual int32_t RecordingDelay(uint16_t& delay_ms) const = 0;
  virtual int32_t GetRecordAudioParameters(AudioParameters& parameters) const = 0;

  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool& enabled) const = 0;
  virtual int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) = 0;
  virtual bool IsDefaultAudioRouteToSpeakerphone() const = 0;
  virtual int32_t EnableSpeakerphone(bool enable) = 0;
  virtual int32_t ResetSpeakerphone(bool enable) = 0;
  virtual int32_t SetAudioSessionOperationRestriction(int32_t restriction) = 0;
  virtual int32_t SetDeviceVolumeType(DeviceVolumeType type) = 0;
  virtual bool BuiltInAECIsAvailable() const = 0;
  // As `AudioDeviceModule::LastFailure` and `LastFailureIsTheOutputs`.
  virtual std::string LastFailure() const = 0;
  virtual bool LastFailureIsTheOutputs() const = 0;

  // The rest is optional. These are the answers of one fixed device without controls of its own.

  virtual int32_t ActiveAudioLayer(int32_t& layer) const { return Answer(layer, 0); }
  // Logs a warning and still counts one device, which fits the single fixed device that these
  // defaults describe.
  virtual int16_t PlayoutDevices() { return NotImplemented(__func__, 1); }
  virtual int16_t RecordingDevices() { return NotImplemented(__func__, 1); }
  // Leaves both text buffers untouched, so a caller has to look at the result before reading them.
  virtual int32_t PlayoutDeviceName(uint16_t, char* /*name*/, char* /*guid*/) { return -1; }
  virtual int32_t RecordingDeviceName(uint16_t, char* /*name*/, char* /*guid*/) { return -1; }
  virtual int32_t RefreshPlayoutDevices() { return 0; }
  virtual int32_t RefreshRecordingDevices() { return 0; }
  // A choice by index is accepted without effect: a warning and 0. The overload by default type
  // refuses with -1 and logs nothing.
  virtual int32_t SetPlayoutDevice(uint16_t /*index*/) { return NotImplemented(__func__, 0); }
  virtual int32_t SetPlayoutDevice(DefaultDeviceType) { return -1; }
  virtual int32_t SetRecordingDevice(uint16_t /*index*/) { return NotImplemented(__func__, 0); }
  virtual int32_t SetRecordingDevice(DefaultDeviceType) { return -1; }
  virtual int32_t PlayoutIsAvailable(bool& available) { return Answer(available, true); }
  virtual int32_t RecordingIsAvailable(bool& available) { return Answer(available, true); }

  virtual int32_t InitSpeaker() { return 0; }
  virtual bool SpeakerIsInitialized() const { return true; }
  // The query itself succeeds with 0; the refusal is in `available`, which becomes false. Callers
  // need to look at both.
  virtual int32_t SpeakerVolumeIsAvailable(bool& available) { return Answer(available, false); }
  virtual int32_t SetSpeakerVolume(uint32_t) { return -1; }
  // This getter and the three after it return -1 without writing their reference, so the caller's
  // variable keeps its old value.
  virtual int32_t SpeakerVolume(uint32_t&) const { return -1; }
  virtual int32_t HighestSpeakerVolume(uint32_t&) const { return -1; }
  virtual int32_t LowestSpeakerVolume(uint32_t&) const { return -1; }
  virtual int32_t SpeakerVolumeStepSize(uint16_t&) const { return -1; }
  virtual int32_t SetWaveOutVolume(uint16_t /*left*/, uint16_t /*right*/) { return -1; }
  virtual int32_t WaveOutVolume(uint16_t& /*left*/, uint16_t& /*right*/) const { return -1; }
  virtual int32_t SpeakerMuteIsAvailable(bool& available) { return Answer(available, false); }
  virtual int32_t SetSpeakerMute(bool) { return -1; }
  virtual int32_t SpeakerMute(bool&) const { return -1; }

  virtual int32_t InitMicrophone() { return 0; }
  virtual bool MicrophoneIsInitialized() const { return true; }
  virtual int32_t MicrophoneVolumeIsAvailable(bool& available) { return Answer(available, false); }
  virtual int32_t SetMicrophoneVolume(uint32_t) { return -1; }
  virtual int32_t MicrophoneVolume(uint32_t&) const { return -1; }
  virtual int32_t HighestMicrophoneVolume(uint32_t&) const { return -1; }
  virtual int32_t LowestMicrophoneVolume(uint32_t&) const { return -1; }
  virtual int32_t MicrophoneVolumeStepSize(uint16_t&) const { return -1; }
  virtual int32_t MicrophoneMuteIsAvailable(bool& available) { return Answer(available, false); }
  virtual int32_t SetMicrophoneMute(bool) { return -1; }
  virtual int32_t MicrophoneMute(bool&) const { return -1; }
  virtual int32_t MicrophoneBoostIsAvailable(bool& available) { return Answer(available, false); }
  virtual int32_t SetMicrophoneBoost(bool) { return -1; }
  // Unlike the volume and mute getters, this one succeeds, and reports the boost as off.
  virtual int32_t MicrophoneBoost(bool& enabled) const { return Answer(enabled, false); }
  virtual int32_t SetMicrophoneBoostLevel(float) { return -1; }
  virtual int32_t MicrophoneBoostLevel(float&) const { return -1; }
  virtual int32_t MicrophoneBoostLevelRange(float&, float&, float& /*step*/) const { return -1; }
  virtual int32_t SetAGC(bool) { return -1; }
  virtual bool AGC() const { return false; }

  // Stereo is chosen through `AudioDeviceConfig`.
  virtual int32_t StereoPlayoutIsAvailable(bool& available) { return Answer(available, false); }
  // Even a request for false, the state that `StereoPlayout` reports, gets a warning and -1.
  virtual int32_t SetStereoPlayout(bool) { return NotImplemented(__func__, -1); }
  virtual int32_t StereoPlayout(bool& enabled) const { return Answer(enabled, false); }
  virtual int32_t StereoRecordingIsAvailable(bool& available) { return Answer(available, false); }
  virtual int32_t SetStereoRecording(bool) { return NotImplemented(__func__, -1); }
  virtual int32_t StereoRecording(bool& enabled) const { return Answer(enabled, false); }
  virtual int32_t SetPlayoutBuffer(PlayoutBufferType, uint16_t /*size_ms*/) { return -1; }
  virtual int32_t PlayoutBuffer(PlayoutBufferType&, uint16_t& /*size_ms*/) const { return -1; }
  virtual int32_t SetPlayoutSampleRate(uint32_t) { return NotSupported(__func__, -1); }
  virtual int32_t SetRecordingSampleRate(uint32_t) { return NotSupported(__func__, -1); }

  // The answer passes through `int32_t`: false goes in as 0, and the 0 that comes back converts to
  // false again.
  virtual bool BuiltInAGCIsAvailable() const { return NotSupported(__func__, false); }
  virtual bool BuiltInNSIsAvailable() const { return NotSupported(__func__, false); }
  // Accepts the request silently, whereas the two calls below log an error and give -1.
  virtual int32_t EnableBuiltInAEC(bool) { return 0; }
  virtual int32_t EnableBuiltInAGC(bool) { return NotSupported(__func__, -1); }
  virtual int32_t EnableBuiltInNS(bool) { return NotSupported(__func__, -1); }
  virtual bool IsHardwareEarbackSupported() const { return NotSupported(__func__, false); }
  virtual int32_t EnableHardwareEarback(bool) { return NotSupported(__func__, -1); }
  virtual int32_t SetHardwareEarbackVolume(int32_t) { return NotSupported(__func__, -1); }
  virtual int32_t SoundDeviceControl() { return NotSupported(__func__, -1); }
  // The module forwards each change of background state, so a device without an override logs an
  // error every time. The 0 is discarded.
  virtual void SetBackgroundState(bool) { NotSupported(__func__, 0); }
  virtual int32_t CPULoad(uint16_t&) const { return -1; }

  // Polled by the module's `Process`.
  virtual bool PlayoutWarning() const { return false; }
  // The module reads a flag, reports it and then clears it. A device that raises one must override
  // the query together with its `Clear` call, or the same report returns on each `Process`.
  virtual bool PlayoutError() const { return false; }
  virtual bool RecordingWarning() const { return false; }
  virtual bool RecordingError() const { return false; }
  virtual void ClearPlayoutWarning() {}
  virtual void ClearPlayoutError() {}
  virtual void ClearRecordingWarning() {}
  virtual void ClearRecordingError() {}

 protected:
  // Null until a listener has been set, so derived classes test it before use.
  IAudioDeviceEventListener* event_listener() const { return event_listener_; }

  // `std::type_identity_t` keeps `value` out of the deduction, so `T` comes from `out` alone. With
  // a `uint16_t` as `out` and the literal 0, plain deduction would find both `uint16_t` and `int`
  // and fail to compile.
  template <typename T>
  static int32_t Answer(T& out, std::type_identity_t<T> value) {
    out = value;
    return 0;
  }

 private:
  // Both log and return `result`.
  static int16_t NotImplemented(const char* operation, int16_t result);
  int32_t NotSupported(const char* operation, int32_t result) const;

  // Not owned. The listener has to outlive the device's last event, or be replaced first.
  IAudioDeviceEventListener* event_listener_ = nullptr;
};

}  // namespace rtmedia
