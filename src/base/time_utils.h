#pragma once

#include <cstdint>

#include "os/clock.h"

// The process clock as plain numbers. Any thread.
namespace rtc {

using os::MonotonicMillis;
using os::MonotonicNanos;

// Monotonic.
inline int64_t NowMillis() { return os::MonotonicMillis(); }
inline int64_t NowMicros() { return os::MonotonicMicros(); }
inline int64_t MillisFromNow(int64_t ms) { return NowMillis() + ms; }
constexpr int64_t ElapsedBetween(int64_t later, int64_t earlier) { return later - earlier; }

// Time of day since 1970.
inline int64_t UtcMicros() { return os::WallMicros(); }

}  // namespace rtc
