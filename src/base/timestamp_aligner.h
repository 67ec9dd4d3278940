#pragma once

#include <cstdint>
#include <limits>

namespace rtc {

// Maps the time stamps of frames from another clock onto the system's, keeping their even spacing
// and averaging out the jitter of their delivery. The result never runs ahead of the system time
// and, where that allows, advances by at least a millisecond a frame. Not thread-safe.
class CaptureTimeAligner {
 public:
  int64_t TranslateTimestamp(int64_t capture_us, int64_t system_us);

 private:
  int64_t UpdateOffset(int64_t capture_us, int64_t system_us);
  int64_t ClipTimestamp(int64_t filtered_us, int64_t system_us);

  int frames_seen_ = 0;
  int64_t offset_us_ = 0;     // The estimate of system time minus capture time.
  int64_t clip_bias_us_ = 0;  // How far the output has been held back to stay out of the future.
  int64_t previous_output_us_ = std::numeric_limits<int64_t>::min();
};

}  // namespace rtc
