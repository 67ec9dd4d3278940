#pragma once

#include <cstdint>
#include <string>

namespace rtc {

// Formats microseconds since 1970 with a strftime pattern and appends the milliseconds as three
// digits: "%H:%M:%S." gives "22:13:20.007".
std::string FormatLocalTime(int64_t wall_micros, const char* pattern);
std::string FormatUtcTime(int64_t wall_micros, const char* pattern);

}  // namespace rtc
