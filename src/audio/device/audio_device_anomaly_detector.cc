#include "audio/device/audio_device_anomaly_detector.h"

#include <cmath>

#include "audio/device/device_log.h"

namespace rtmedia {

void AudioDeviceAnomalyDetector::Connect(AudioDeviceAnomalySlot* slot) {
  SignalRecordAnomaly.connect(slot, &AudioDeviceAnomalySlot::onRecordErrorReported);
  SignalPlayoutAnomaly.connect(slot, &AudioDeviceAnomalySlot::onPlayoutErrorReported);
  SignalDeviceEvent.connect(slot, &AudioDeviceAnomalySlot::onDeviceEventReported);
}

void AudioDeviceAnomalyDetector::Disconnect(AudioDeviceAnomalySlot* slot) {
  SignalRecordAnomaly.disconnect(slot);
  SignalPlayoutAnomaly.disconnect(slot);
  SignalDeviceEvent.disconnect(slot);
  std::unique_lock lock(mutex_);
  emission_ended_.wait(lock, [this] {
    return emitting_threads_.size() == emitting_threads_.count(std::this_thread::get_id());
  });
}

// Emissions are counted rather than serialised: a slot may stop the audio thread, and so wait for
// a thread that is about to emit.
template <typename... Arguments>
void AudioDeviceAnomalyDetector::Emit(const signals::Signal<Arguments...>& signal,
                                      Arguments... arguments) {
  std::unique_lock lock(mutex_);
  const auto emission = emitting_threads_.insert(std::this_thread::get_id());
  lock.unlock();
  signal(arguments...);
  lock.lock();
  emitting_threads_.erase(emission);
  emission_ended_.notify_all();
}

void AudioDeviceAnomalyDetector::NotifyDeviceEvent(AudioDeviceEvent event, int32_t result,
                                                   int64_t ms) {
  Emit(SignalDeviceEvent, event, result, ms);
}

void AudioDeviceAnomalyDetector::SetThreshold(const AudioDeviceAnomalyThreshold& threshold) {
  std::lock_guard lock(mutex_);
  threshold_ = threshold;
}

void AudioDeviceAnomalyDetector::EnableRecordDetection(bool enable) {
  std::lock_guard lock(mutex_);
  record_.detection_enabled = enable;
}

void AudioDeviceAnomalyDetector::EnablePlayoutDetection(bool enable) {
  std::lock_guard lock(mutex_);
  playout_.detection_enabled = enable;
}

void AudioDeviceAnomalyDetector::SetActive(Direction& direction, bool active) {
  std::lock_guard lock(mutex_);
  if (direction.active != active) direction.Restart();
  direction.active = active;
}

void AudioDeviceAnomalyDetector::OnStates(const Report& record, const Report& playout) {
  std::optional<RecordAnomaly> record_anomaly;
  std::optional<PlayoutAnomaly> playout_anomaly;
  {
    std::lock_guard lock(mutex_);
    if (!record_.active && !playout_.active) return;
    if (UpdateTimeStats(record_, record, "UpdateTimeStatsOfRecord")) {
      if (record.had_callbacks) UpdateLevelStats(record_.seconds, record.max_level);
      record_anomaly = CheckRecordAnomaly();
    }
    if (UpdateTimeStats(playout_, playout, "UpdateTimeStatsOfPlayout")) {
      playout_anomaly = CheckPlayoutAnomaly();
    }
    record_.primed = record_.active;
    playout_.primed = playout_.active;
    if (record_anomaly) record_.Restart();
    if (playout_anomaly) playout_.Restart();
  }
  if (record_anomaly) {
    MODULE_LOG(LS_WARNING) << "Audio Device Anomaly, REC :" << static_cast<int>(*record_anomaly);
    Emit(SignalRecordAnomaly, *record_anomaly);
  }
  if (playout_anomaly) {
    MODULE_LOG(LS_WARNING) << "Audio Device Anomaly, PLAY:" << static_cast<int>(*playout_anomaly);
    Emit(SignalPlayoutAnomaly, *playout_anomaly);
  }
}

bool AudioDeviceAnomalyDetector::UpdateTimeStats(Direction& direction, const Report& report,
                                                 const char* operation) {
  if (report.sample_rate != direction.sample_rate || report.channels != direction.channels) {
    direction.sample_rate = report.sample_rate;
    direction.channels = report.channels;
    MODULE_LOG(LS_INFO) << "new " << direction.name << "_sample_rate: " << report.sample_rate
                        << " , " << direction.name << "_channels: " << report.channels;
    direction.Restart();
  }
  if (!direction.primed || !direction.detection_enabled) return false;
  if (report.sample_rate == 0) {
    MODULE_LOG(LS_ERROR) << operation << " , " << direction.name
                         << " sample rate:" << report.sample_rate << ", " << direction.name
                         << " channels:" << report.channels;
    return false;
  }

  Symptoms& seconds = direction.seconds;
  if (!report.had_callbacks) {
    seconds = {.no_callback = seconds.no_callback + kReportSeconds};
    return true;
  }
  const float deviation =
      std::abs(1 - report.measured_rate / static_cast<float>(report.sample_rate));
  seconds.no_callback = 0;
  seconds.rate_deviation =
      deviation > threshold_.max_rate_deviation ? seconds.rate_deviation + kReportSeconds : 0;
  return true;
}

// A report with a normal level neither adds to the counts nor clears them.
void AudioDeviceAnomalyDetector::UpdateLevelStats(Symptoms& seconds, int16_t level) const {
  if (level == 0) {
    seconds.zero_level += kReportSeconds;
    seconds.low_level = 0;
  } else if (level < threshold_.record_low_level_bound) {
    seconds.zero_level = 0;
    seconds.low_level += kReportSeconds;
  }
}

std::optional<RecordAnomaly> AudioDeviceAnomalyDetector::CheckRecordAnomaly() const {
  const Symptoms& seconds = record_.seconds;
  const bool deviates = seconds.rate_deviation >= threshold_.record_rate_deviation_seconds;
  if (seconds.no_callback >= threshold_.record_no_callback_seconds)
    return RecordAnomaly::kNoCallbacks;
  if (seconds.zero_level >= threshold_.record_zero_level_seconds) {
    return deviates ? RecordAnomaly::kSilenceAndRateDeviation : RecordAnomaly::kSilence;
  }
  if (seconds.low_level >= threshold_.record_low_level_seconds) {
    return deviates ? RecordAnomaly::kLowLevelAndRateDeviation : RecordAnomaly::kLowLevel;
  }
  if (deviates) return RecordAnomaly::kRateDeviation;
  return std::nullopt;
}

std::optional<PlayoutAnomaly> AudioDeviceAnomalyDetector::CheckPlayoutAnomaly() const {
  const Symptoms& seconds = playout_.seconds;
  if (seconds.no_callback >= threshold_.playout_no_callback_seconds)
    return PlayoutAnomaly::kNoCallbacks;
  if (seconds.rate_deviation >= threshold_.playout_rate_deviation_seconds)
    return PlayoutAnomaly::kRateDeviation;
  return std::nullopt;
}

}  // namespace rtmedia
