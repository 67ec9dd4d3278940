#pragma once

#include <cstddef>
#include <cstdint>

namespace rtmedia {

// Takes what the device records and supplies what it plays, in 10 ms blocks of interleaved 16-bit
// samples. Called on the device's audio thread, which must not be kept waiting.
class AudioTransport {
 public:
  // `frames` counts samples per channel. -1 means failure.
  virtual int32_t RecordedDataIsAvailable(const void* samples, size_t frames,
                                          size_t bytes_per_frame, size_t channels,
                                          uint32_t sample_rate, uint32_t total_delay_ms,
                                          int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                          uint32_t& new_mic_level) = 0;

  // Writes `frames` frames to `samples` and reports them in `frames_out`. The two times may be left
  // alone. Anything but 0 means failure.
  virtual int32_t NeedMorePlayData(size_t frames, size_t bytes_per_frame, size_t channels,
                                   uint32_t sample_rate, void* samples, size_t& frames_out,
                                   int64_t* elapsed_ms, int64_t* ntp_ms) = 0;

 protected:
  virtual ~AudioTransport() = default;
};

// Sees each recorded block before the transport does, on the audio thread.
class AudioCapturedObserver {
 public:
  virtual void OnCapturedData(const int16_t* data, size_t frames, size_t bytes_per_frame,
                              size_t channels, uint32_t sample_rate) = 0;

 protected:
  virtual ~AudioCapturedObserver() = default;
};

}  // namespace rtmedia
