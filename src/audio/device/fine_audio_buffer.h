#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rtmedia {

class AudioDeviceBuffer;

// Stands between the I/O unit, whose buffers have any length, and the device buffer, which takes
// and gives exactly 10 ms. What is left over waits for the next call. No format is converted.
// I/O thread only; a direction is reset while it is not running.
class FineAudioBuffer {
 public:
  // `device_buffer` already has its channel counts. Nothing is allocated later as long as
  // `capacity` samples hold one buffer of the unit and one block.
  FineAudioBuffer(AudioDeviceBuffer& device_buffer, int sample_rate, size_t capacity);

  void PullPlayoutData(std::span<int16_t> destination);
  void PushRecordedData(std::span<const int16_t> samples, int playout_delay_ms,
                        int record_delay_ms);

  void ResetPlayout() { playout_cache_.clear(); }
  void ResetRecord() { record_cache_.clear(); }

 private:
  AudioDeviceBuffer& device_buffer_;
  const size_t frames_per_block_;
  const size_t playout_block_samples_;
  const size_t record_block_samples_;
  std::vector<int16_t> playout_cache_;
  std::vector<int16_t> record_cache_;
};

}  // namespace rtmedia
