#include "effects/drover/drover_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/string_format.h"

namespace drover {
namespace {

constexpr char kLevelLetters[] = "VDIWEF";
constexpr size_t kFirstRoom = 128;

// The message, or nothing when it cannot be formatted.
bool Format(std::string& out, const char* format, va_list args) {
  out.resize(kFirstRoom);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(out.data(), out.size(), format, args);
  if (length < 0) {
    va_end(again);
    return false;
  }
  if (static_cast<size_t>(length) >= out.size()) {
    out.resize(static_cast<size_t>(length) + 1);
    if (std::vsnprintf(out.data(), out.size(), format, again) < 0) {
      va_end(again);
      return false;
    }
  }
  va_end(again);
  out.resize(static_cast<size_t>(length));
  return true;
}

}  // namespace

void DroverLog(const DroverLogSite& site, const char* format, ...) {
  if (site.level < kDroverLogMinLevel || site.level > kDroverLogFatal) return;
  std::string message;
  va_list args;
  va_start(args, format);
  const bool formatted = Format(message, format, args);
  va_end(args);
  if (!formatted) return;

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%F %T", &local);
  std::fprintf(stderr, "%s.%03d: %c/DROVER [%s:%d] %s\n", stamp, millis,
               kLevelLetters[site.level - kDroverLogVerbose], site.source, site.line,
               rtc::ShownLine(message).c_str());
  std::fflush(stdout);
}

}  // namespace drover
