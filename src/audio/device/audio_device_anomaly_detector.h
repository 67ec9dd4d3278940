#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "audio/device/audio_device_types.h"
#include "base/signals.h"

namespace rtmedia {

enum class RecordAnomaly : int32_t {
  kNoCallbacks = 0,
  kSilence = 1,
  kLowLevel = 2,
  kRateDeviation = 3,
  kSilenceAndRateDeviation = 4,
  kLowLevelAndRateDeviation = 5,
};

enum class PlayoutAnomaly : int32_t { kNoCallbacks = 0, kRateDeviation = 1 };

// How long each symptom must last before it is reported.
struct AudioDeviceAnomalyThreshold {
  uint64_t record_no_callback_seconds = 10;
  uint64_t record_zero_level_seconds = 10;
  uint64_t record_low_level_seconds = 10;
  int16_t record_low_level_bound = 30;  // A peak below this is low.
  uint64_t record_rate_deviation_seconds = 10;
  uint64_t playout_no_callback_seconds = 10;
  uint64_t playout_rate_deviation_seconds = 10;
  float max_rate_deviation = 0.1f;  // Relative to the nominal rate.
};

// Anomalies arrive on the statistics timer, events on whichever thread raises them.
class AudioDeviceAnomalySlot : public signals::has_slots<signals::single_threaded> {
 public:
  virtual ~AudioDeviceAnomalySlot() = default;

  virtual void onRecordErrorReported(RecordAnomaly anomaly) = 0;
  virtual void onPlayoutErrorReported(PlayoutAnomaly anomaly) = 0;
  virtual void onDeviceEventReported(AudioDeviceEvent event, int32_t result, int64_t ms) = 0;
};

// Judges from the buffer's periodic reports whether a direction has gone wrong, and tells the
// connected slots. It also carries the device's events to them. Callable from any thread.
class AudioDeviceAnomalyDetector {
 public:
  static constexpr int kReportSeconds = 5;

  // What one direction did since the previous report.
  struct Report {
    uint32_t sample_rate = 0;
    size_t channels = 0;
    bool had_callbacks = false;
    int16_t max_level = 0;
    float measured_rate = 0;  // Frames per second.
  };

  void Connect(AudioDeviceAnomalySlot* slot);
  // Waits for the calls under way on other threads, so do not hold a lock that a slot takes.
  void Disconnect(AudioDeviceAnomalySlot* slot);

  void SetThreshold(const AudioDeviceAnomalyThreshold& threshold);
  void SetRecordActive(bool active) { SetActive(record_, active); }
  void SetPlayoutActive(bool active) { SetActive(playout_, active); }
  void EnableRecordDetection(bool enable);
  void EnablePlayoutDetection(bool enable);

  // The first report after a start, a change of format or an anomaly only primes its direction.
  void OnStates(const Report& record, const Report& playout);

  void NotifyDeviceEvent(AudioDeviceEvent event, int32_t result, int64_t ms);

 private:
  // For how many seconds each symptom has lasted.
  struct Symptoms {
    uint64_t no_callback = 0;
    uint64_t zero_level = 0;
    uint64_t low_level = 0;
    uint64_t rate_deviation = 0;
  };

  struct Direction {
    void Restart() {
      primed = false;
      seconds = {};
    }

    const char* const name;
    bool active = false;
    bool detection_enabled = true;
    bool primed = false;
    uint32_t sample_rate = 0;
    size_t channels = 0;
    Symptoms seconds;
  };

  void SetActive(Direction& direction, bool active);
  // Counts the report, and tells whether the direction is to be judged.
  bool UpdateTimeStats(Direction& direction, const Report& report, const char* operation);
  void UpdateLevelStats(Symptoms& seconds, int16_t level) const;
  std::optional<RecordAnomaly> CheckRecordAnomaly() const;
  std::optional<PlayoutAnomaly> CheckPlayoutAnomaly() const;

  template <typename... Arguments>
  void Emit(const signals::Signal<Arguments...>& signal, Arguments... arguments);

  signals::Signal<RecordAnomaly> SignalRecordAnomaly;
  signals::Signal<PlayoutAnomaly> SignalPlayoutAnomaly;
  signals::Signal<AudioDeviceEvent, int32_t, int64_t> SignalDeviceEvent;

  std::mutex mutex_;  // Guards everything below. Never held while a slot is called.
  AudioDeviceAnomalyThreshold threshold_;
  Direction record_{"rec"};
  Direction playout_{"play"};
  std::multiset<std::thread::id> emitting_threads_;
  std::condition_variable emission_ended_;
};

}  // namespace rtmedia
