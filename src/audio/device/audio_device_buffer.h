#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "audio/device/audio_device_anomaly_detector.h"
#include "audio/device/audio_device_types.h"
#include "audio/device/audio_transport.h"
#include "base/task_queue.h"
#include "media/push_resampler.h"

namespace rtmedia {

// Where a device and the transport exchange 10 ms blocks. Recorded blocks pass through as they
// are; playout is fetched in the encoder's format and converted to the device's. Every five seconds
// the buffer logs what passed and has its anomaly detector judge that.
//
// Each direction's blocks come from one audio thread. Everything else is called on the module's
// thread, unless it says otherwise.
class AudioDeviceBuffer {
 public:
  static constexpr size_t kMaxRecordedFrames = 1024;

  AudioDeviceBuffer();
  ~AudioDeviceBuffer();

  // For each recorded block, in this order. Delivery gives -1 for a block of an impossible format.
  void SetRecordedBuffer(std::span<const int16_t> samples);
  void SetDelayEstimates(int playout_delay_ms, int record_delay_ms, int clock_drift);
  int32_t DeliverRecordedData();

  // For each playout block. The request returns the frames that the transport's sound came to. The
  // fetch gives all the `frames` that were asked for, and is valid until the next request.
  size_t RequestPlayoutData(size_t frames);
  std::span<const int16_t> FetchPlayoutData() const { return playout_samples_; }

  int32_t RegisterAudioCallback(AudioTransport* transport);
  int32_t UnRegisterAudioCallback(AudioTransport* transport);
  int32_t RegistDataOberver(int type, AudioCapturedObserver* observer);
  int32_t UnRegistDataOberver(int type);

  // The device's formats. Setting the playout format also refreshes the encoder's.
  void SetRecordingSampleRate(uint32_t sample_rate);
  void SetRecordingChannels(size_t channels);
  void SetPlayoutSampleRate(uint32_t sample_rate);
  void SetPlayoutChannels(size_t channels);
  uint32_t RecordingSampleRate() const { return record_.sample_rate; }
  size_t RecordingChannels() const { return record_.channels; }
  uint32_t PlayoutSampleRate() const { return playout_.sample_rate; }
  size_t PlayoutChannels() const { return playout_.channels; }

  // A virtual direction keeps its device format whatever is set, and raises no anomalies.
  void SetVirtualRecording(bool is_virtual);
  void SetVirtualPlayout(bool is_virtual);

  void StartRecording();
  void StopRecording();
  void StartPlayout();
  void StopPlayout();

  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) { detector_.Connect(slot); }
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
    detector_.Disconnect(slot);
  }
  void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold) {
    detector_.SetThreshold(threshold);
  }
  // Any thread.
  void NotifyDeviceEvent(AudioDeviceEvent event, int32_t result, int64_t ms) {
    detector_.NotifyDeviceEvent(event, result, ms);
  }

  // Not offered: each logs a warning and does nothing.
  int32_t SetRecordingChannel(ChannelType channel);
  int32_t RecordingChannel(ChannelType&) const { return NotImplemented(__func__, -1); }
  int32_t StartInputFileRecording(const char*) { return NotImplemented(__func__, 0); }
  int32_t StopInputFileRecording() { return NotImplemented(__func__, 0); }
  int32_t StartOutputFileRecording(const char*) { return NotImplemented(__func__, 0); }
  int32_t StopOutputFileRecording() { return NotImplemented(__func__, 0); }

 private:
  // Of one direction, since the previous report.
  struct Stats {
    uint64_t callbacks = 0;
    uint64_t frames = 0;
    int16_t max_level = 0;
    int64_t total_callback_ms = 0;
    int64_t max_callback_ms = 0;
  };

  struct Direction {
    std::atomic<uint32_t> sample_rate = 0;
    std::atomic<size_t> channels = 0;
    bool is_virtual = false;
    bool running = false;
    std::atomic<int64_t> start_ms = 0;
    std::atomic<int64_t> callback_start_ms = 0;
    std::atomic<bool> first_callback_seen = false;
    Stats stats;  // Under `stats_mutex_`.
  };

  enum class LogState { kStart, kStop, kActive };

  void Start(Direction& direction);
  // Returns for how long it ran.
  int64_t Stop(Direction& direction);
  void ReportFirstCallback(Direction& direction, AudioDeviceEvent event, const char* name);
  void CountBlock(Direction& direction, size_t frames, int16_t level);
  void CountCallbackTime(Direction& direction);

  size_t ConvertPlayout(size_t frames, uint32_t encoder_rate, size_t encoder_channels);
  size_t Resample(std::span<const int16_t> input, uint32_t encoder_rate, size_t channels,
                  std::span<int16_t> output);
  int32_t NotImplemented(const char* operation, int32_t result) const;

  // On the timer queue.
  void LogStats(LogState state);
  Stats TakeStats(Direction& direction);
  AudioDeviceAnomalyDetector::Report Summarize(const char* label, const Direction& direction,
                                               const Stats& stats, int64_t elapsed_ms) const;

  std::atomic<AudioTransport*> transport_ = nullptr;
  std::atomic<AudioCapturedObserver*> audio_captured_observer_ = nullptr;

  std::mutex stats_mutex_;
  Direction record_;
  Direction playout_;
  std::atomic<bool> only_silence_recorded_ = true;
  std::atomic<uint32_t> encoder_sample_rate_ = 16000;
  std::atomic<size_t> encoder_channels_ = 1;

  // Of the recording thread.
  std::vector<int16_t> record_samples_;
  int total_delay_ms_ = 0;
  int clock_drift_ = 0;

  // Of the playout thread.
  std::vector<int16_t> playout_samples_;  // In the device's format.
  std::vector<int16_t> mix_samples_;      // In the encoder's.
  std::vector<int16_t> mono_samples_;     // Between the two, when their channels differ.
  PushResampler<int16_t> resampler_;
  uint32_t channel_mismatches_ = 0;

  // Of the timer queue.
  bool log_stats_active_ = false;
  int64_t last_report_ms_ = 0;

  AudioDeviceAnomalyDetector detector_;
  rtc::TaskQueue timer_queue_{"AudioDeviceBufferTimer"};  // Last, so that it ends first.
};

}  // namespace rtmedia
