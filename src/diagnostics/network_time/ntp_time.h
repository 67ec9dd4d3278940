#pragma once

#include <cstdint>

#include "os/clock.h"

namespace diagnostics {

// Seconds since 1900 in the high half, modulo 2^32, and their fraction in the low half.
using ntpTime = uint64_t;

inline constexpr double kNtpUnitsPerSecond = 4294967296.0;

constexpr ntpTime unix2ntp(int64_t unix_micros) {
  constexpr uint64_t kSecondsFrom1900To1970 = 2'208'988'800;
  const auto micros = static_cast<uint64_t>(unix_micros);
  return ((micros / 1'000'000 + kSecondsFrom1900To1970) << 32) +
         ((micros % 1'000'000) << 32) / 1'000'000;
}

inline ntpTime ntp_time_now() { return unix2ntp(os::WallMicros()); }

// `end` minus `start`; right across the wrap of 2036.
constexpr double ntpDiffSeconds(ntpTime start, ntpTime end) {
  return static_cast<double>(static_cast<int64_t>(end - start)) / kNtpUnitsPerSecond;
}

}  // namespace diagnostics
