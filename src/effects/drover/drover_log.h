// The downloader's own log: one line per message on standard error, with local time and
// milliseconds, the level letter and where it comes from. Lines below warning are dropped before
// they are formatted. Any thread.

#pragma once

namespace drover {

// One call site of the log. Levels 2..7 print as V, D, I, W, E, F.
struct DroverLogSite {
  const char* source;
  int line;
  int level;
};

inline constexpr int kDroverLogVerbose = 2;
inline constexpr int kDroverLogDebug = 3;
inline constexpr int kDroverLogInfo = 4;
inline constexpr int kDroverLogWarning = 5;
inline constexpr int kDroverLogError = 6;
inline constexpr int kDroverLogFatal = 7;
inline constexpr int kDroverLogMinLevel = kDroverLogWarning;

void DroverLog(const DroverLogSite& site, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace drover

#define DROVER_LOG(source, level, ...)                                 \
  do {                                                                 \
    if ((level) >= ::drover::kDroverLogMinLevel)                       \
      ::drover::DroverLog({(source), __LINE__, (level)}, __VA_ARGS__); \
  } while (false)
#define DROVER_LOGI(source, ...) DROVER_LOG(source, ::drover::kDroverLogInfo, __VA_ARGS__)
#define DROVER_LOGW(source, ...) DROVER_LOG(source, ::drover::kDroverLogWarning, __VA_ARGS__)
#define DROVER_LOGE(source, ...) DROVER_LOG(source, ::drover::kDroverLogError, __VA_ARGS__)
