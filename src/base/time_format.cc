/*
 * Turns wall-clock microseconds into text. Two of the functions share a helper that runs strftime
 * and appends milliseconds, differing only in how they break the time down, while
 * FormatLocalDate() reads a letter pattern of its own. The _r functions fill the caller's struct,
 * so threads share no result buffer.
 */
#include "base/time_format.h"

#include <algorithm>
#include <ctime>

#include "base/string_format.h"

namespace rtc {
namespace {

std::string Format(int64_t wall_micros, const char* pattern,
                   std::tm* (*break_down)(const std::time_t*, std::tm*)) {
  const std::time_t seconds = wall_micros / 1'000'000;
  std::tm fields = {};
  break_down(&seconds, &fields);
  char text[128];
  const size_t length = std::strftime(text, sizeof(text), pattern, &fields);
  // The milliseconds directly follow the pattern's text, so any separator belongs at the pattern's
  // end. 12,345,678 gives 12,345 % 1,000 = 345.
  return std::string(text, length) +
         StringPrintf("%03d", static_cast<int>(wall_micros / 1'000 % 1'000));
}

}  // namespace

std::string FormatLocalTime(int64_t wall_micros, const char* pattern) {
  return Format(wall_micros, pattern, &localtime_r);
}

std::string FormatUtcTime(int64_t wall_micros, const char* pattern) {
  return Format(wall_micros, pattern, &gmtime_r);
}

std::string FormatLocalDate(int64_t wall_micros, std::string_view pattern) {
  constexpr int kFractionDigits = 6;
  constexpr int kHalfDayHours = 12;
  const std::time_t seconds = wall_micros / 1'000'000;
  std::tm fields = {};
  localtime_r(&seconds, &fields);
  std::string text;
  for (size_t begin = 0; begin < pattern.size();) {
    const char letter = pattern[begin];
    // A run of one letter is one field: yyyy-MM splits into yyyy, - and MM.
    const size_t end = std::min(pattern.find_first_not_of(letter, begin), pattern.size());
    const int digits = static_cast<int>(end - begin);
    begin = end;
    long long value = 0;
    switch (letter) {
      case 'y':
        // tm_year counts from 1900, so 2024 is stored as 124 and yy gives 24.
        value = digits == 2 ? fields.tm_year % 100 : fields.tm_year + 1900;
        break;
      case 'M':
        value = fields.tm_mon + 1;
        break;
      case 'd':
        value = fields.tm_mday;
        break;
      case 'H':
        value = fields.tm_hour;
        break;
      case 'h':  // Noon and midnight are 12.
        // Hour 13 gives 24 % 12 + 1 = 1, and hour 0 gives 11 % 12 + 1 = 12.
        value = (fields.tm_hour + kHalfDayHours - 1) % kHalfDayHours + 1;
        break;
      case 'm':
        value = fields.tm_min;
        break;
      case 's':
        value = fields.tm_sec;
        break;
      case 'S':
        value = wall_micros % 1'000'000;
        // Cuts digits without rounding: 123,987 as SSS is 123.
        for (int i = digits; i < kFractionDigits; ++i) value /= 10;
        break;
      default:
        text.append(digits, letter);
        continue;
    }
    // The run's length is a minimum width, so M shows December as 12 and MM shows March as 03.
    text += StringPrintf("%0*lld", digits, value);
  }
  return text;
}

int64_t LocalUtcOffsetSeconds(int64_t wall_micros) {
  const std::time_t seconds = wall_micros / 1'000'000;
  std::tm fields = {};
  localtime_r(&seconds, &fields);
  // Seconds east of UTC at that moment, daylight saving included: 3600 for UTC+1.
  return fields.tm_gmtoff;
}

}  // namespace rtc
