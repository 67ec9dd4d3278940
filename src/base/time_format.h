#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rtc {

// Formats microseconds since 1970 with a strftime pattern and appends the milliseconds as three
// digits: "%H:%M:%S." gives "22:13:20.007".
std::string FormatLocalTime(int64_t wall_micros, const char* pattern);
std::string FormatUtcTime(int64_t wall_micros, const char* pattern);

// Formats microseconds since 1970 as local time after a date pattern such as
// "yyyy-MM-dd HH:mm:ss.SSS": y year ("yy" its last two digits), M month, d day, H hour of the day,
// h hour of the 12-hour clock (1 to 12, with no marker of the half of the day), m minute, s second,
// S fraction of the second; each is given in as many digits as its letter is repeated (fractions
// up to the microsecond), and every other character stands as it is.
std::string FormatLocalDate(int64_t wall_micros, std::string_view pattern);

// How far the local time of day is ahead of UTC at `wall_micros`, in seconds.
int64_t LocalUtcOffsetSeconds(int64_t wall_micros);

}  // namespace rtc
