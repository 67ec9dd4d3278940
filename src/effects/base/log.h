// The effects engine's log. Lines below the minimum level (warning unless changed) are dropped
// before they are formatted; the rest go to the library's log with the source file and line.
// Any thread.

#pragma once

#include <functional>
#include <string>

namespace bellis {

enum class LogLevel : int {
  kVerbose = 2,
  kDebug = 3,
  kInfo = 4,
  kWarning = 5,
  kError = 6,
  kFatal = 7,
};

// One line: where it comes from and how grave it is.
class LogRecord {
 public:
  LogRecord(const char* file, int line, LogLevel level) : file_(file), line_(line), level_(level) {}

  // Formats and delivers the line, unless its level is below the minimum.
  void Print(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  static void SetMinLevel(LogLevel level);
  static LogLevel GetMinLevel();
  static bool IsEnabled(LogLevel level) { return level >= GetMinLevel(); }

  // The letter a level prints as: V, D, I, W, E or F.
  static char LevelLetter(LogLevel level);

 private:
  const char* file_;
  int line_;
  LogLevel level_;
};

// Receives every delivered line, as "W file.cc:12 text", in place of the library's log; empty
// restores it. For tests and for applications that keep their own log. Lines reach the sink one
// at a time, and a sink replaced is called no more once SetLogSink returns. The sink may log and
// may replace itself: a line logged while it runs goes to the library's log on its thread.
using LogSink = std::function<void(LogLevel level, const std::string& line)>;
void SetLogSink(LogSink sink);

}  // namespace bellis

#define BELLIS_LOG(level, ...)                                             \
  do {                                                                     \
    if (::bellis::LogRecord::IsEnabled(level))                             \
      ::bellis::LogRecord(__FILE__, __LINE__, (level)).Print(__VA_ARGS__); \
  } while (false)
#define BELLIS_LOGV(...) BELLIS_LOG(::bellis::LogLevel::kVerbose, __VA_ARGS__)
#define BELLIS_LOGD(...) BELLIS_LOG(::bellis::LogLevel::kDebug, __VA_ARGS__)
#define BELLIS_LOGI(...) BELLIS_LOG(::bellis::LogLevel::kInfo, __VA_ARGS__)
#define BELLIS_LOGW(...) BELLIS_LOG(::bellis::LogLevel::kWarning, __VA_ARGS__)
#define BELLIS_LOGE(...) BELLIS_LOG(::bellis::LogLevel::kError, __VA_ARGS__)

// Logs "Assert failed: <message>" at `level` when `condition` does not hold; it never aborts.
#define BELLIS_ASSERT(condition, level, message)                       \
  do {                                                                 \
    if (!(condition)) BELLIS_LOG(level, "Assert failed: %s", message); \
  } while (false)
