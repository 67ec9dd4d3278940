#include "base/timestamp_aligner.h"

#include <algorithm>
#include <cstdlib>

#include "base/logging.h"

namespace rtc {
namespace {

constexpr int64_t kResetErrorUs = 300'000;
constexpr int kAveragedFrames = 100;
constexpr int64_t kJitterBiasUs = 10'000;  // What ordinary jitter needs.
// Frames over which a bias below that fades. Slower than the average, so that the pictures keep
// their even spacing; faster than a long push, so that they are stamped on time again.
constexpr int kJitterBiasFrames = 300;
constexpr int64_t kMinIntervalUs = 1'000;

}  // namespace

int64_t CaptureTimeAligner::TranslateTimestamp(int64_t capture_us, int64_t system_us) {
  return ClipTimestamp(capture_us + UpdateOffset(capture_us, system_us), system_us);
}

int64_t CaptureTimeAligner::UpdateOffset(int64_t capture_us, int64_t system_us) {
  const int64_t difference_us = system_us - capture_us;
  const int64_t error_us = difference_us - offset_us_;
  if (std::abs(error_us) > kResetErrorUs) {
    NEXO_LOG(LS_INFO) << "Resetting timestamp translation after averaging " << frames_seen_
                      << " frames. Old offset: " << offset_us_ << ", new offset: " << difference_us;
    frames_seen_ = 0;
    clip_bias_us_ = 0;
  }
  frames_seen_ = std::min(frames_seen_ + 1, kAveragedFrames);
  offset_us_ += error_us / frames_seen_;
  // A large bias makes up for a stall's late frames in the average, so it fades as they do. Kept
  // for good, even only what ordinary jitter needs, it would stamp every later picture too early,
  // ahead of its sound. Clipping raises it again as far as the jitter really needs.
  clip_bias_us_ -= std::max<int64_t>(clip_bias_us_ - kJitterBiasUs, 0) / frames_seen_;
  clip_bias_us_ -= clip_bias_us_ / kJitterBiasFrames;
  return offset_us_;
}

int64_t CaptureTimeAligner::ClipTimestamp(int64_t filtered_us, int64_t system_us) {
  int64_t time_us = filtered_us - clip_bias_us_;
  const int64_t earliest_us = previous_output_us_ + kMinIntervalUs;
  if (time_us > system_us) {
    clip_bias_us_ = filtered_us - system_us;
    time_us = system_us;
  } else if (time_us < earliest_us) {
    time_us = std::min(earliest_us, system_us);
    if (earliest_us > system_us) {
      NEXO_LOG(LS_WARNING) << "too short translated timestamp interval: system time (us) = "
                           << system_us << ", interval (us) = " << system_us - previous_output_us_;
    }
  }
  previous_output_us_ = time_us;
  return time_us;
}

}  // namespace rtc
