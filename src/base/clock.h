#pragma once

#include <sys/time.h>

#include <cstdint>

namespace rtmedia {

// Seconds from 1900, where NTP time starts, to 1970.
inline constexpr uint32_t kNtpUnixEpochSeconds = 2'208'988'800;

// The clock that is handed through the real-time stack. Any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic.
  virtual int64_t NowMs() const = 0;
  virtual int64_t NowUs() const = 0;

  // Time of day. NTP time has the seconds since 1900 in its upper half and a binary fraction of a
  // second in its lower half.
  virtual uint64_t NowNtp() const = 0;
  virtual int64_t NowNtpMs() const = 0;
  virtual timeval NowTimeval() const = 0;
};

// Reads the process clock, and so follows a test's manual time.
class UnixRealTimeClock final : public Clock {
 public:
  // Never destroyed.
  static UnixRealTimeClock* Instance();

  int64_t NowMs() const override;
  int64_t NowUs() const override;
  uint64_t NowNtp() const override;
  int64_t NowNtpMs() const override;
  timeval NowTimeval() const override;
};

}  // namespace rtmedia
