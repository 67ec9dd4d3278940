#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/common/audio_plugin.h"
#include "audio/common/wend_audio_transport.h"
#include "audio/device/audio_device_module.h"
#include "base/ref_count.h"
#include "base/thread.h"
#include "core/app_hooks.h"
#include "platform/sound/sound_devices.h"

namespace avcore {

struct AudioDeviceConfig {
  static constexpr int32_t kVoipScene = 1;

  int32_t sample_rate = 0;
  int32_t channels = 0;  // 2 asks for stereo in both directions.
  int32_t audio_format = 2;
  int32_t audio_scene = kVoipScene;
  int32_t session_operation_restriction = 0;
  platform::SoundDevices devices = {};
};

struct AudioParamReq {
  bool mute = false;
};

// The loudspeaker plays for as long as one of these holds.
enum PlayoutReason : int32_t { kPlayoutForMusic = 1, kPlayoutForEarBack = 2 };

// Where the microphone enters the pipeline and the loudspeaker leaves it. Sound travels through
// the registered transport, not along links. Failures to open or start a direction are returned
// and also sent to the engine as a `CaptureEventNotifyReq`.
//
// Any thread may call; the operations block until the device has answered.
class AudioDevicePlugin : public AudioPlugin,
                          public rtmedia::AudioTransport,
                          public rtmedia::AudioDeviceListenerInterface {
 public:
  static constexpr int32_t kNoSourceId = -111;

  AudioDevicePlugin(MicroCoreHandler* handler, int id);
  ~AudioDevicePlugin() override;

  // Also closes the device.
  int CommonUninit() override;

  // Opens both directions. Returns `kOk`, `kErrMicrophoneOpen` or `kErrPlayoutOpen`.
  int InitDevice(const AudioDeviceConfig& config);
  int UnInitDevice();

  // Null is allowed. A block that is being delivered may still reach the former receiver.
  int RegisterAudioTransport(std::shared_ptr<WENDAudioTransport> transport);
  int RegisterAudioDataObserver(std::shared_ptr<AudioDataObserver> observer);
  int UnRegisterAudioDataObserver();

  int StartCapture();
  int StopCapture();
  int StartPlayout();
  int StopPlayout();
  // While music is a reason, each block that is played raises an `AudioPlayBGMReq`.
  int RequestPlayout(PlayoutReason reason);
  int ReleasePlayout(PlayoutReason reason);

  // Changes nothing; tells whether the device is open.
  int ParamReq(const AudioParamReq& request);

  // These three do not block. The id is that of the microphone's source in the mixer.
  int32_t source_id() const { return source_id_; }
  void set_source_id(int32_t source_id) { source_id_ = source_id; }
  // Samples per second and channel; 0 until capture has run for a second.
  int32_t measured_capture_rate() const;

  // Called by the device module.
  int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytes_per_frame,
                                  size_t channels, uint32_t sample_rate, uint32_t total_delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                  uint32_t& new_mic_level) override;
  int32_t NeedMorePlayData(size_t frames, size_t bytes_per_frame, size_t channels,
                           uint32_t sample_rate, void* samples, size_t& frames_out,
                           int64_t* elapsed_ms, int64_t* ntp_ms) override;
  void OnCollectAudioDeviceEvent(const rtmedia::AudioDeviceEventMessage& message) override;
  void OnAudioDeviceInterruptedEvent(bool interrupted) override;
  void OnAudioDeviceChangedEvent(int32_t device_type) override;
  void OnAudioDeviceResetEvent() override;
  void OnAudioSourceChangedEvent() override;

 private:
  enum class State { kClosed = 0, kInitialized = 1, kStarted = 3, kStopped = 7 };

  struct RateWindow {
    int64_t start_us = 0;
    int64_t samples = 0;
    int32_t measured_rate = 0;
  };

  template <typename Body>
  int OnDeviceThread(const rtc::Location& location, Body body);

  // On the device thread.
  int CaptureInit(const AudioDeviceConfig& config);
  int CaptureStart();
  int CaptureStop();
  int PlayoutStart();
  int PlayoutStop();
  int CaptureDestory();
  void ReleaseModule();
  int ReportFailure(int code, const char* what, int module_result);
  // `kErrMicrophoneOpen`, or `kErrPlayoutOpen` where the output device failed.
  int ReportRecordingFailure(int module_result);

  void MeasureCaptureRate(size_t frames);
  void ClearCaptureRate();
  std::shared_ptr<WENDAudioTransport> transport() const;
  std::shared_ptr<AudioDataObserver> observer() const;

  rtc::Thread device_thread_;
  rtc::RefPtr<rtmedia::AudioDeviceModule> module_;  // Exists whenever a direction is not closed.
  State playout_state_ = State::kClosed;

  // Shared with the audio thread.
  std::atomic<State> capture_state_ = State::kClosed;
  std::atomic<int32_t> playout_reasons_ = 0;
  std::atomic<int32_t> source_id_ = kNoSourceId;
  std::atomic<bool> reset_pending_ = false;  // The next block ends a change of device.
  mutable std::mutex mutex_;                 // Guards the rest; never held during a call.
  std::shared_ptr<WENDAudioTransport> transport_;
  std::shared_ptr<AudioDataObserver> observer_;
  RateWindow rate_window_;
};

}  // namespace avcore
