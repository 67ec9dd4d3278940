#include "platform/file_playback.h"

#include <cmath>
#include <mutex>

namespace platform {
namespace {

constexpr double kSecondUs = 1e6;

std::mutex shares_mutex;
int shares = 0;                // Guarded by `shares_mutex`.
int64_t shared_origin_us = 0;  // Guarded by `shares_mutex`; meaningful while `shares` > 0.

}  // namespace

FilePlayback::FilePlayback(int64_t proposed_us) {
  const std::lock_guard lock(shares_mutex);
  if (shares++ == 0) shared_origin_us = proposed_us;
  origin_us_ = shared_origin_us;
}

FilePlayback::~FilePlayback() {
  const std::lock_guard lock(shares_mutex);
  --shares;
}

int64_t FilePlayback::PositionAt(int64_t wall_us, double rate, int64_t length) const {
  if (length <= 0) return 0;
  // Rounded, as a time on the file's own grid may come out a hair early.
  const auto items = std::llround(static_cast<double>(wall_us - origin_us_) * rate / kSecondUs);
  return (items % length + length) % length;
}

}  // namespace platform
