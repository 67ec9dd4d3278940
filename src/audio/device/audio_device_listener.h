// What the audio device module tells its owner.

#pragma once

#include <cstdint>
#include <string>

namespace rtmedia {

// The input and output in use, in one number.
enum AudioRouteType : int32_t {
  kAudioRouteUnknown = 0,
  kAudioRouteBluetoothHeadset = 1,  // Both directions over Bluetooth.
  kAudioRouteWiredHeadset = 3,      // Headphones with their own microphone.
  kAudioRouteReceiver = 4,
  kAudioRouteSpeaker = 5,
  kAudioRouteHeadphones = 6,       // With another microphone.
  kAudioRouteBluetoothOutput = 7,  // With another microphone.
};

// Why a direction could not be initialised or started, where that is known.
enum AdmError : int32_t {
  kAdmErrNone = 0,
  kAdmErrDeviceOccupied = 5,
  kAdmErrBackgroundStart = 6,
};

struct AudioDeviceEventMessage {
  enum Type : int32_t {
    kInit = 1,
    kStart = 2,
    kStop = 3,
    kReset = 4,
    kDeviceChange = 5,  // Also a change of route.
    kError = 6,
    kInitCost = 7,
    kFirstBlock = 8,
    kReserved = 9,
  };
  enum Direction : int32_t { kRecording = 1, kPlayout = 2 };
  enum ErrorCategory : int32_t {
    kUnclassified = 0,
    kNoRecordingDevice = 1,
    kRecordingFailed = 2,
    kRecordAnomaly = 3,
    kNoPlayoutDevice = 4,
    kPlayoutFailed = 5,
    kPlayoutAnomaly = 6,
  };

  Type event_type = kInit;
  Direction direction = kRecording;  // Always `kRecording` for `kError` and `kInitCost`.
  int32_t audio_layer = 0;
  int32_t result = 0;  // Of the operation; for `kError` an `ErrorCategory`.
  int64_t time_cost_ms = 0;
  int32_t error_code = 0;  // An `AdmError`, or the code of an anomaly.
  int32_t mic_port_type = 0;
  int32_t speaker_port_type = 0;
  std::string mic_port_name;
  std::string speaker_port_name;
  int32_t record_sample_rate = 0;   // Only when recording starts.
  int32_t playout_sample_rate = 0;  // Only when playout starts.
};

// Called on the module's thread; `OnCollectAudioDeviceEvent` also on the audio thread (the first
// block) and on the statistics timer (anomalies), and there it must not wait for the module's.
class AudioDeviceListenerInterface {
 public:
  virtual ~AudioDeviceListenerInterface() = default;

  virtual void OnCollectAudioDeviceEvent(const AudioDeviceEventMessage& message) = 0;
  // Someone else holds the device, or it is free again.
  virtual void OnAudioDeviceInterruptedEvent(bool interrupted) = 0;
  // `device_type` is an `AudioRouteType`.
  virtual void OnAudioDeviceChangedEvent(int32_t device_type) = 0;
  // A stalled direction has just been reset.
  virtual void OnAudioDeviceResetEvent() = 0;
  virtual void OnAudioSourceChangedEvent() = 0;

  virtual void OnAudioDeviceVolumeEvent(int32_t /*volume*/) {}
  virtual void OnAudioDeviceMuteEvent(bool /*muted*/) {}
  virtual void OnIOSAudioRouteChangeEvent(int32_t /*device_type*/) {}
};

// Hears what `Module::Process` finds, on the thread that calls it.
class AudioDeviceEventObserver {
 public:
  enum ErrorCode : int32_t { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode : int32_t { kRecordingWarning = 0, kPlayoutWarning = 1 };

  virtual void OnErrorIsReported(ErrorCode error) = 0;
  virtual void OnWarningIsReported(WarningCode warning) = 0;

 protected:
  virtual ~AudioDeviceEventObserver() = default;
};

}  // namespace rtmedia
