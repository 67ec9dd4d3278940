#pragma once

#include <cstdint>
#include <string>

namespace rtc {

// Formats microseconds since 1970 with a strftime pattern and appends the milliseconds as three
// digits: "%H:%M:%S." gives "22:13:20.007".
std::string FormatLocalTime(int64_t wall_micros, const char* pattern);
std::string FormatUtcTime(int64_t wall_micros, const char* pattern);

// How far the local time of day is ahead of UTC at `wall_micros`, in seconds.
int64_t LocalUtcOffsetSeconds(int64_t wall_micros);

}  // namespace rtc
