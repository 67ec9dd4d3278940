/*
 * Cuts and joins runs of samples so that an I/O unit with buffers of its own length can work with
 * a device buffer that deals in 10 ms blocks. Each direction caches its own remainder. Block sizes
 * are fixed at construction, so a change of rate or channels needs a new object.
 */
#include "audio/device/fine_audio_buffer.h"

#include <algorithm>

#include "audio/device/audio_device_buffer.h"
#include "audio/device/device_log.h"
#include "base/checks.h"

namespace rtmedia {

FineAudioBuffer::FineAudioBuffer(AudioDeviceBuffer& device_buffer, int sample_rate, size_t capacity)
    : device_buffer_(device_buffer),
      frames_per_block_(sample_rate / kAudioBlocksPerSecond),
      playout_block_samples_(frames_per_block_ * device_buffer.PlayoutChannels()),
      record_block_samples_(frames_per_block_ * device_buffer.RecordingChannels()) {
  playout_cache_.reserve(capacity);
  record_cache_.reserve(capacity);
  MODULE_LOG(LS_INFO) << "samples_per_10_ms_:" << frames_per_block_;
}

// At 48000 Hz mono, a first request for 1024 samples fetches three blocks of 480 and leaves 416;
// the next such request then needs only two.
void FineAudioBuffer::PullPlayoutData(std::span<int16_t> destination) {
  while (playout_cache_.size() < destination.size()) {
    device_buffer_.RequestPlayoutData(frames_per_block_);
    const std::span<const int16_t> block = device_buffer_.FetchPlayoutData();
    NEXO_CHECK_LE(block.size(), playout_block_samples_);
    playout_cache_.insert(playout_cache_.end(), block.begin(), block.end());
  }
  const auto end = playout_cache_.begin() + std::ssize(destination);
  std::copy(playout_cache_.begin(), end, destination.begin());
  playout_cache_.erase(playout_cache_.begin(), end);
}

void FineAudioBuffer::PushRecordedData(std::span<const int16_t> samples, int playout_delay_ms,
                                       int record_delay_ms) {
  record_cache_.insert(record_cache_.end(), samples.begin(), samples.end());
  std::span<const int16_t> rest = record_cache_;
  // Of 1024 samples, two blocks of 480 go out and 64 stay for the next call.
  for (; rest.size() >= record_block_samples_; rest = rest.subspan(record_block_samples_)) {
    device_buffer_.SetRecordedBuffer(rest.first(record_block_samples_));
    device_buffer_.SetDelayEstimates(playout_delay_ms, record_delay_ms, /*clock_drift=*/0);
    device_buffer_.DeliverRecordedData();
  }
  record_cache_.erase(record_cache_.begin(), record_cache_.end() - std::ssize(rest));
}

}  // namespace rtmedia
