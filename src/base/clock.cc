#include "base/clock.h"

#include "os/clock.h"

namespace rtmedia {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

}  // namespace

UnixRealTimeClock* UnixRealTimeClock::Instance() {
  static auto* const clock = new UnixRealTimeClock;
  return clock;
}

int64_t UnixRealTimeClock::NowMs() const { return os::MonotonicMillis(); }

int64_t UnixRealTimeClock::NowUs() const { return os::MonotonicMicros(); }

uint64_t UnixRealTimeClock::NowNtp() const {
  const timeval now = NowTimeval();
  const uint64_t seconds = static_cast<uint32_t>(now.tv_sec + kNtpUnixEpochSeconds);
  const uint64_t fraction =
      ((int64_t{now.tv_usec} << 32) + kMicrosPerSecond / 2) / kMicrosPerSecond;
  return seconds << 32 | fraction;
}

int64_t UnixRealTimeClock::NowNtpMs() const {
  return (os::WallMicros() + 500) / 1'000 + int64_t{kNtpUnixEpochSeconds} * 1'000;
}

timeval UnixRealTimeClock::NowTimeval() const {
  const int64_t micros = os::WallMicros();
  return {.tv_sec = micros / kMicrosPerSecond, .tv_usec = micros % kMicrosPerSecond};
}

}  // namespace rtmedia
