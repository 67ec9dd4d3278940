/*
 * Stands in for the consumer of an audio device. Blocks handed over by the device pile up under a
 * mutex until a test takes them, and requests for playout are answered with a fresh piece of tone.
 * The counters and the last playout rate are atomics, so a test can poll them from another thread
 * without the lock.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/device/audio_transport.h"
#include "support/tones.h"

namespace nexo::test {

// Keeps what is recorded, and plays a 1 kHz tone on the first channel.
class FakeTransport : public rtmedia::AudioTransport {
 public:
  struct Recording {
    std::vector<int16_t> samples;
    uint32_t sample_rate = 0;  // These are of the last block.
    size_t channels = 0;
    size_t block_frames = 0;
  };

  Recording TakeRecording() {
    std::lock_guard lock(mutex_);
    // Leaves an empty recording behind, so a second call returns just the blocks that came in
    // between.
    return std::exchange(recording_, {});
  }

  int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t, size_t channels,
                                  uint32_t sample_rate, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    const auto* block = static_cast<const int16_t*>(samples);
    std::lock_guard lock(mutex_);
    recording_.samples.insert(recording_.samples.end(), block, block + frames * channels);
    recording_.sample_rate = sample_rate;
    recording_.channels = channels;
    recording_.block_frames = frames;
    ++recorded_blocks;
    return 0;
  }

  int32_t NeedMorePlayData(size_t frames, size_t bytes_per_frame, size_t channels,
                           uint32_t sample_rate, void* samples, size_t& frames_out, int64_t*,
                           int64_t*) override {
    std::memset(samples, 0, frames * bytes_per_frame);
    const std::vector<int16_t> tone = Tone(1000, static_cast<int>(sample_rate), frames);
    // Writes index i * channels alone: in stereo tone[1] goes to samples[2], and samples[1] keeps
    // the zero from memset.
    for (size_t i = 0; i < frames; ++i) static_cast<int16_t*>(samples)[i * channels] = tone[i];
    frames_out = frames;
    playout_rate = sample_rate;
    ++played_blocks;
    return 0;
  }

  std::atomic<int> recorded_blocks = 0;
  std::atomic<int> played_blocks = 0;
  std::atomic<uint32_t> playout_rate = 0;

 private:
  std::mutex mutex_;
  Recording recording_;
};

}  // namespace nexo::test
