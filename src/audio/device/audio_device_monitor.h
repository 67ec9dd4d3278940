#pragma once

#include <atomic>
#include <cstdint>

#include "audio/device/audio_device_anomaly_detector.h"
#include "audio/device/audio_device_module.h"
#include "audio/device/device_properties.h"
#include "base/message.h"

namespace rtc {
class Thread;
}

namespace rtmedia {

// Decides what to do when the audio device goes wrong. It resets a direction that has stalled, once
// between two interruptions; starts again, after an interruption, a direction that could not be
// initialised; and turns every event of the device into messages for the listener.
//
// Started, closed and destroyed on the worker thread, where it also drives the module. Reports may
// come from any thread.
class AudioDeviceMonitor final : public AudioDeviceAnomalySlot, private rtc::MessageHandler {
 public:
  explicit AudioDeviceMonitor(rtc::Thread& worker_thread) : worker_thread_(worker_thread) {}
  // Drops a reset that has not run yet.
  ~AudioDeviceMonitor() override;

  // Without a listener, events are ignored altogether.
  void SetListener(AudioDeviceListenerInterface* listener) { listener_ = listener; }

  void startMonitor(AudioDeviceModule* adm);
  // Waits for the reports under way on other threads.
  void closeMonitor();

  void onRecordErrorReported(RecordAnomaly anomaly) override;
  void onPlayoutErrorReported(PlayoutAnomaly anomaly) override;
  void onDeviceEventReported(AudioDeviceEvent event, int32_t result, int64_t ms) override;

 private:
  enum MessageId : uint32_t { kResetRecording = 1, kResetPlayout = 2 };

  static constexpr uint32_t kMaxResetCount = 1;

  struct Direction {
    const char* const name;
    const DeviceProperty<int> start_error;
    const MessageId reset_message;
    const AudioDeviceEvent anomaly_event;
    std::atomic<int32_t> anomaly = 0;  // The last one that no reset answered.
    std::atomic<uint32_t> reset_count = 0;
    std::atomic<bool> init_ok = true;
  };

  void ProcessAnomaly(const char* operation, Direction& direction, int32_t code, bool stalled);
  // Whether the stall has been dealt with, by a reset or by deciding against one.
  bool AnswerStall(Direction& direction);
  void OnMessage(rtc::Message* message) override;

  void ReportMessage(AudioDeviceEvent event, AudioDeviceEventMessage message,
                     AudioDeviceListenerInterface& listener);
  void ReportErrorMessage(AudioDeviceEvent event, AudioDeviceListenerInterface& listener) const;
  void RestartAfterInterruption(AudioDeviceListenerInterface& listener);

  rtc::Thread& worker_thread_;
  std::atomic<AudioDeviceModule*> adm_ = nullptr;  // While started.
  std::atomic<AudioDeviceListenerInterface*> listener_ = nullptr;
  std::atomic<bool> interrupted_ = false;
  Direction record_{"Record", kMicErrorCode, kResetRecording, AudioDeviceEvent::kRecordAnomaly};
  Direction playout_{"Playout", kSpeakerErrorCode, kResetPlayout,
                     AudioDeviceEvent::kPlayoutAnomaly};
};

}  // namespace rtmedia
