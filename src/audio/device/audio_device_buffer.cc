#include "audio/device/audio_device_buffer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/device/device_log.h"
#include "base/checks.h"
#include "base/metrics.h"
#include "base/time_utils.h"
#include "media/audio_engine_defaults.h"
#include "media/audio_frame_tools.h"
#include "media/audio_kernels.h"

namespace rtmedia {
namespace {

constexpr int64_t kReportIntervalMs = AudioDeviceAnomalyDetector::kReportSeconds * 1000;
constexpr int64_t kRetryIntervalMs = 1000;
constexpr int64_t kMinRecordingMsForHistogram = 10'000;
constexpr uint32_t kMismatchesPerWarning = 50;
constexpr int kCapturedDataType = 0;

}  // namespace

AudioDeviceBuffer::AudioDeviceBuffer() { MODULE_LOG(LS_INFO) << "AudioDeviceBuffer::ctor"; }

AudioDeviceBuffer::~AudioDeviceBuffer() { MODULE_LOG(LS_INFO) << "AudioDeviceBuffer::~dtor"; }

void AudioDeviceBuffer::SetRecordedBuffer(std::span<const int16_t> samples) {
  if (samples.size() != record_samples_.size()) {
    MODULE_LOG(LS_INFO) << "Size of recording buffer: " << samples.size();
  }
  record_samples_.assign(samples.begin(), samples.end());
  const int16_t level = audio_spl_max_abs_value_w16(samples);
  if (level > 0) only_silence_recorded_ = false;
  CountBlock(record_, samples.size() / std::max<size_t>(record_.channels, 1), level);
}

void AudioDeviceBuffer::SetDelayEstimates(int playout_delay_ms, int record_delay_ms,
                                          int clock_drift) {
  total_delay_ms_ = playout_delay_ms + record_delay_ms;
  clock_drift_ = clock_drift;
}

int32_t AudioDeviceBuffer::DeliverRecordedData() {
  record_.callback_start_ms = rtc::NowMillis();
  const size_t channels = record_.channels;
  const uint32_t sample_rate = record_.sample_rate;
  if (channels == 0 || sample_rate == 0) {
    MODULE_LOG(LS_ERROR) << "Incorrect parametres!";
    return -1;
  }
  const size_t frames = record_samples_.size() / channels;
  if (frames > kMaxRecordedFrames) {
    MODULE_LOG(LS_ERROR) << "audio frame size is invalid : " << frames;
    return -1;
  }
  ReportFirstCallback(record_, AudioDeviceEvent::kFirstRecordedBlock,
                      "Rec Callback Since StartRecording");

  const size_t bytes_per_frame = channels * sizeof(int16_t);
  if (AudioCapturedObserver* observer = audio_captured_observer_;
      observer != nullptr && frames > 0) {
    observer->OnCapturedData(record_samples_.data(), frames, bytes_per_frame, channels,
                             sample_rate);
  }
  uint32_t new_mic_level = 0;  // No device has a level to adjust.
  if (AudioTransport* transport = transport_;
      transport != nullptr && transport->RecordedDataIsAvailable(
                                  record_samples_.data(), frames, bytes_per_frame, channels,
                                  sample_rate, total_delay_ms_, clock_drift_, /*mic_level=*/0,
                                  /*key_pressed=*/false, new_mic_level) == -1) {
    MODULE_LOG(LS_ERROR) << "RecordedDataIsAvailable() failed";
  }
  CountCallbackTime(record_);
  return 0;
}

size_t AudioDeviceBuffer::RequestPlayoutData(size_t frames) {
  playout_.callback_start_ms = rtc::NowMillis();
  const uint32_t encoder_rate = encoder_sample_rate_;
  const size_t encoder_channels = encoder_channels_;
  const size_t encoder_frames = encoder_rate / kAudioBlocksPerSecond;
  if (const size_t size = frames * playout_.channels; size != playout_samples_.size()) {
    playout_samples_.resize(size);
    MODULE_LOG(LS_INFO) << "Size of playout buffer: " << size;
  }
  if (const size_t size = encoder_frames * encoder_channels; size != mix_samples_.size()) {
    mix_samples_.assign(size, 0);
    MODULE_LOG(LS_INFO) << "Size of audioprofile buffer: " << size;
  }
  ReportFirstCallback(playout_, AudioDeviceEvent::kFirstPlayoutBlock,
                      "Playout Callback Since StartPlayout");

  size_t frames_out = 0;
  int64_t elapsed_ms = -1;
  int64_t ntp_ms = -1;
  if (AudioTransport* transport = transport_;
      transport != nullptr &&
      transport->NeedMorePlayData(encoder_frames, encoder_channels * sizeof(int16_t),
                                  encoder_channels, encoder_rate, mix_samples_.data(), frames_out,
                                  &elapsed_ms, &ntp_ms) != 0) {
    MODULE_LOG(LS_ERROR) << "NeedMorePlayData() failed";
  }
  const size_t produced =
      ConvertPlayout(std::min(frames_out, encoder_frames), encoder_rate, encoder_channels);
  CountCallbackTime(playout_);
  CountBlock(playout_, produced, audio_spl_max_abs_value_w16(playout_samples_));
  return produced;
}

// Turns `frames` frames of `mix_samples_` into `playout_samples_` and returns how many they became.
size_t AudioDeviceBuffer::ConvertPlayout(size_t frames, uint32_t encoder_rate,
                                         size_t encoder_channels) {
  const size_t channels = playout_.channels;
  const auto mix = std::span(mix_samples_).first(frames * encoder_channels);
  if (encoder_channels == channels) return Resample(mix, encoder_rate, channels, playout_samples_);

  if (encoder_channels == 1 && channels == 2) {
    mono_samples_.resize(playout_samples_.size() / 2);
    const size_t produced = Resample(mix, encoder_rate, 1, mono_samples_);
    AudioFrameTools::MonoToStereo(std::span(mono_samples_).first(produced), playout_samples_);
    return produced;
  }
  if (encoder_channels == 2 && channels == 1) {
    mono_samples_.resize(frames);
    AudioFrameTools::DownmixChannels(mix, 2, 1, mono_samples_);
    return Resample(mono_samples_, encoder_rate, 1, playout_samples_);
  }

  std::ranges::fill(playout_samples_, 0);
  if (channel_mismatches_++ % kMismatchesPerWarning == 0) {
    MODULE_LOG(LS_WARNING) << "channel not match, play empty buffer, playchannel = " << channels
                           << ", encoder_channel = " << encoder_channels;
  }
  return 0;
}

size_t AudioDeviceBuffer::Resample(std::span<const int16_t> input, uint32_t encoder_rate,
                                   size_t channels, std::span<int16_t> output) {
  if (resampler_.Configure(static_cast<int>(encoder_rate), static_cast<int>(playout_.sample_rate),
                           channels) != 0) {
    return 0;
  }
  const int samples = resampler_.Resample(input, output);
  return static_cast<size_t>(std::max(samples, 0)) / channels;
}

void AudioDeviceBuffer::ReportFirstCallback(Direction& direction, AudioDeviceEvent event,
                                            const char* name) {
  if (direction.first_callback_seen.exchange(true)) return;
  const int64_t cost_ms = rtc::NowMillis() - direction.start_ms;
  NotifyDeviceEvent(event, 0, cost_ms);
  MODULE_LOG(LS_INFO) << "[Tag:first_frame] [Tag:adm_cost_time] First " << name
                      << " Cost Time(ms): " << cost_ms;
}

void AudioDeviceBuffer::CountBlock(Direction& direction, size_t frames, int16_t level) {
  std::lock_guard lock(stats_mutex_);
  ++direction.stats.callbacks;
  direction.stats.frames += frames;
  direction.stats.max_level = std::max(direction.stats.max_level, level);
}

void AudioDeviceBuffer::CountCallbackTime(Direction& direction) {
  const int64_t ms = rtc::NowMillis() - direction.callback_start_ms;
  std::lock_guard lock(stats_mutex_);
  direction.stats.total_callback_ms += ms;
  direction.stats.max_callback_ms = std::max(direction.stats.max_callback_ms, ms);
}

int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* transport) {
  transport_ = transport;
  return 0;
}

int32_t AudioDeviceBuffer::UnRegisterAudioCallback(AudioTransport* transport) {
  MODULE_LOG(LS_INFO) << "UnRegisterAudioCallback end ptr:" << transport;
  transport_ = nullptr;
  return 0;
}

int32_t AudioDeviceBuffer::RegistDataOberver(int type, AudioCapturedObserver* observer) {
  NEXO_CHECK(observer);
  if (type != kCapturedDataType) return 0;
  audio_captured_observer_ = observer;
  MODULE_LOG(LS_INFO) << "RegistDataOberver audio_captured_observer_: " << observer;
  return 0;
}

int32_t AudioDeviceBuffer::UnRegistDataOberver(int type) {
  if (type != kCapturedDataType) return 0;
  audio_captured_observer_ = nullptr;
  MODULE_LOG(LS_INFO) << "UnRegistDataOberver audio_captured_observer_";
  return 0;
}

void AudioDeviceBuffer::SetRecordingSampleRate(uint32_t sample_rate) {
  if (record_.is_virtual) {
    MODULE_LOG(LS_INFO) << "SetRecordingSampleRate( virtual recording )";
    return;
  }
  MODULE_LOG(LS_INFO) << "SetRecordingSampleRate(" << sample_rate << ")";
  record_.sample_rate = sample_rate;
}

void AudioDeviceBuffer::SetRecordingChannels(size_t channels) {
  if (record_.is_virtual) {
    MODULE_LOG(LS_INFO) << "SetRecordingChannels( virtual recording )";
    return;
  }
  MODULE_LOG(LS_INFO) << "SetRecordingChannels(" << channels << ")";
  record_.channels = channels;
}

void AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t sample_rate) {
  encoder_sample_rate_ = AudioSampleRateForMode(AudioEngineDefaults::Instance().mode);
  if (playout_.is_virtual) {
    MODULE_LOG(LS_INFO) << "SetPlayoutSampleRate( virtual playout )";
    return;
  }
  playout_.sample_rate = sample_rate;
  MODULE_LOG(LS_INFO) << "SetPlayoutSampleRate(" << sample_rate
                      << "), encoderSampleRate: " << encoder_sample_rate_;
}

void AudioDeviceBuffer::SetPlayoutChannels(size_t channels) {
  encoder_channels_ = channels;
  if (playout_.is_virtual) {
    MODULE_LOG(LS_INFO) << "SetPlayoutChannels( virtual playout )";
    return;
  }
  playout_.channels = channels;
  MODULE_LOG(LS_INFO) << "SetPlayoutChannels(" << channels << "), encoderChaneles: " << channels;
}

void AudioDeviceBuffer::SetVirtualRecording(bool is_virtual) {
  record_.is_virtual = is_virtual;
  detector_.EnableRecordDetection(!is_virtual);
}

void AudioDeviceBuffer::SetVirtualPlayout(bool is_virtual) {
  playout_.is_virtual = is_virtual;
  detector_.EnablePlayoutDetection(!is_virtual);
}

int32_t AudioDeviceBuffer::SetRecordingChannel(ChannelType channel) {
  MODULE_LOG(LS_INFO) << "SetRecordingChannel(" << static_cast<int>(channel) << ")";
  return NotImplemented(__func__, -1);
}

int32_t AudioDeviceBuffer::NotImplemented(const char* operation, int32_t result) const {
  MODULE_LOG_AS(LS_WARNING, operation) << "Not implemented";
  return result;
}

void AudioDeviceBuffer::StartRecording() {
  if (record_.running) return;
  MODULE_LOG(LS_INFO) << "StartRecording";
  Start(record_);
  detector_.SetRecordActive(true);
  only_silence_recorded_ = true;
}

void AudioDeviceBuffer::StartPlayout() {
  if (playout_.running) return;
  MODULE_LOG(LS_INFO) << "StartPlayout";
  Start(playout_);
  detector_.SetPlayoutActive(true);
}

void AudioDeviceBuffer::StopRecording() {
  if (!record_.running) return;
  MODULE_LOG(LS_INFO) << "StopRecording";
  detector_.SetRecordActive(false);
  const int64_t elapsed_ms = Stop(record_);
  if (elapsed_ms > kMinRecordingMsForHistogram) {
    const int only_zeros = only_silence_recorded_;
    metrics::HistogramAdd(
        metrics::HistogramFactoryGetEnumeration("RtMedia.Audio.RecordedOnlyZeros", 2), only_zeros);
    MODULE_LOG(LS_INFO) << "HISTOGRAM(RtMedia.Audio.RecordedOnlyZeros): " << only_zeros;
  }
  MODULE_LOG(LS_INFO) << "total recording time: " << elapsed_ms;
}

void AudioDeviceBuffer::StopPlayout() {
  if (!playout_.running) return;
  MODULE_LOG(LS_INFO) << "StopPlayout";
  detector_.SetPlayoutActive(false);
  const int64_t elapsed_ms = Stop(playout_);
  MODULE_LOG(LS_INFO) << "total playout time: " << elapsed_ms;
}

void AudioDeviceBuffer::Start(Direction& direction) {
  TakeStats(direction);
  if (!record_.running && !playout_.running)
    timer_queue_.PostTask([this] { LogStats(LogState::kStart); });
  direction.running = true;
  direction.start_ms = rtc::NowMillis();
  direction.callback_start_ms = 0;
  direction.first_callback_seen = false;
}

int64_t AudioDeviceBuffer::Stop(Direction& direction) {
  direction.running = false;
  if (!record_.running && !playout_.running)
    timer_queue_.PostTask([this] { LogStats(LogState::kStop); });
  return rtc::NowMillis() - direction.start_ms;
}

// Each run posts the next. A start begins a new chain of runs, and an older one then ends itself.
void AudioDeviceBuffer::LogStats(LogState state) {
  if (state != LogState::kActive) log_stats_active_ = state == LogState::kStart;
  if (!log_stats_active_) return;
  const int64_t now_ms = rtc::NowMillis();
  const int64_t elapsed_ms = now_ms - last_report_ms_;
  if (state == LogState::kActive && elapsed_ms < kReportIntervalMs) {
    MODULE_LOG(LS_WARNING) << "LogStats Duplicated " << elapsed_ms;
    return;
  }
  last_report_ms_ = now_ms;
  const Stats record_stats = TakeStats(record_);
  const Stats playout_stats = TakeStats(playout_);
  if (state == LogState::kActive) {
    auto record = Summarize("[REC : ", record_, record_stats, elapsed_ms);
    record.channels = 1;  // A change of recording channels alone does not restart the detector.
    detector_.OnStates(record, Summarize("[PLAY: ", playout_, playout_stats, elapsed_ms));
  }

  int64_t delay_ms = now_ms + kReportIntervalMs - rtc::NowMillis();
  if (delay_ms < 0) {
    MODULE_LOG(LS_ERROR) << "Invalid timer interval";
    delay_ms = kRetryIntervalMs;
  }
  timer_queue_.PostDelayedTask([this] { LogStats(LogState::kActive); }, delay_ms);
}

AudioDeviceBuffer::Stats AudioDeviceBuffer::TakeStats(Direction& direction) {
  std::lock_guard lock(stats_mutex_);
  return std::exchange(direction.stats, {});
}

AudioDeviceAnomalyDetector::Report AudioDeviceBuffer::Summarize(const char* label,
                                                                const Direction& direction,
                                                                const Stats& stats,
                                                                int64_t elapsed_ms) const {
  const AudioDeviceAnomalyDetector::Report report{
      .sample_rate = direction.sample_rate,
      .channels = direction.channels,
      .had_callbacks = stats.callbacks > 0,
      .max_level = stats.max_level,
      .measured_rate = static_cast<float>(stats.frames) * 1000 / static_cast<float>(elapsed_ms)};
  const int64_t callback_start_ms = direction.callback_start_ms;
  MODULE_LOG_AS(LS_INFO, "LogStats")
      << label << elapsed_ms << "msec, " << report.sample_rate / 1000 << "kHz, " << report.channels
      << "Ch] callbacks: " << stats.callbacks << ", samples: " << stats.frames
      << ", rate: " << std::lround(report.measured_rate) << ", level: " << stats.max_level
      << ", avg callback time: "
      << (report.had_callbacks ? stats.total_callback_ms / stats.callbacks : 0)
      << ", max callback time: " << stats.max_callback_ms << ", last callback time: "
      << (callback_start_ms > 0 ? rtc::NowMillis() - callback_start_ms : 0);
  return report;
}

}  // namespace rtmedia
