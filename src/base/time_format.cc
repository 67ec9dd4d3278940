#include "base/time_format.h"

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

int64_t LocalUtcOffsetSeconds(int64_t wall_micros) {
  const std::time_t seconds = wall_micros / 1'000'000;
  std::tm fields = {};
  localtime_r(&seconds, &fields);
  return fields.tm_gmtoff;
}

}  // namespace rtc
