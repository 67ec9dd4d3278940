#pragma once

#include <cstdint>

#include "os/clock.h"

namespace diagnostics {

// Seconds since 1900 in the high half, modulo 2^32, and their fraction in the low half.
using ntpTime = uint64_t;

inline constexpr double kNtpUnitsPerSecond = 4294967296.0;
inline constexpr int64_t kSecondsFrom1900To1970 = 2'208'988'800;

// Of a Unix time in microseconds; a time before 1970 counts back from the start of the era.
constexpr ntpTime unix2ntp(int64_t unix_micros) {
  constexpr int64_t kMicrosPerSecond = 1'000'000;
  int64_t seconds = unix_micros / kMicrosPerSecond;
  int64_t micros = unix_micros % kMicrosPerSecond;
  if (micros < 0) {
    --seconds;
    micros += kMicrosPerSecond;
  }
  const auto whole = static_cast<uint32_t>(static_cast<uint64_t>(seconds + kSecondsFrom1900To1970));
  const uint64_t fraction = (static_cast<uint64_t>(micros) << 32) / kMicrosPerSecond;
  return (uint64_t{whole} << 32) + fraction;
}

inline ntpTime ntp_time_now() { return unix2ntp(os::WallMicros()); }

constexpr double ntpSeconds(ntpTime time) {
  return static_cast<double>(time >> 32) +
         static_cast<double>(time & 0xFFFF'FFFF) / kNtpUnitsPerSecond;
}

// Now, in seconds since 1900.
inline double getCurrentNowTime() { return ntpSeconds(ntp_time_now()); }

// `end` minus `start`, within 68 years either way; right across the wrap of 2036.
constexpr double ntpDiffSeconds(ntpTime start, ntpTime end) {
  return static_cast<double>(static_cast<int64_t>(end - start)) / kNtpUnitsPerSecond;
}

}  // namespace diagnostics
