#include "effects/base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/logging.h"
#include "base/string_format.h"

namespace bellis {
namespace {

std::atomic<int> min_level{static_cast<int>(LogLevel::kWarning)};

// Held while a line is delivered, so that lines reach the sink one at a time and a sink that was
// replaced is called no more once SetLogSink has returned. Recursive, so that a sink may replace
// itself.
std::recursive_mutex& SinkMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::shared_ptr<const LogSink>& Sink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

// Set while this thread is inside the sink: what the sink itself logs goes to the library's log,
// not round into the sink again.
thread_local bool delivering = false;

rtc::LoggingSeverity ToSeverity(LogLevel level) {
  switch (level) {
    case LogLevel::kVerbose:
      return rtc::LS_VERBOSE;
    case LogLevel::kDebug:
      return rtc::LS_DEBUG;
    case LogLevel::kInfo:
      return rtc::LS_INFO;
    case LogLevel::kWarning:
      return rtc::LS_WARNING;
    case LogLevel::kError:
    case LogLevel::kFatal:
      return rtc::LS_ERROR;
  }
  return rtc::LS_ERROR;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void LogRecord::SetMinLevel(LogLevel level) { min_level = static_cast<int>(level); }

LogLevel LogRecord::GetMinLevel() { return static_cast<LogLevel>(min_level.load()); }

char LogRecord::LevelLetter(LogLevel level) {
  switch (level) {
    case LogLevel::kVerbose:
      return 'V';
    case LogLevel::kDebug:
      return 'D';
    case LogLevel::kInfo:
      return 'I';
    case LogLevel::kWarning:
      return 'W';
    case LogLevel::kError:
      return 'E';
    case LogLevel::kFatal:
      return 'F';
  }
  return '?';
}

void LogRecord::Print(const char* format, ...) const {
  if (!IsEnabled(level_)) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  const char* file = file_ != nullptr ? BaseName(file_) : "";
  if (!delivering) {
    std::lock_guard lock(SinkMutex());
    if (Sink()) {
      // Kept for the call: the sink may replace itself while it runs.
      const std::shared_ptr<const LogSink> sink = Sink();
      const std::string line = std::string{LevelLetter(level_), ' '} + file + ':' +
                               std::to_string(line_) + ' ' + rtc::ShownLine(text);
      delivering = true;
      struct Leave {
        ~Leave() { delivering = false; }
      } leave;
      (*sink)(level_, line);
      return;
    }
  }
  rtc::LogLine(file_, line_, ToSeverity(level_), "bellis").stream() << text;
}

void SetLogSink(LogSink sink) {
  auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(replacement);
}

}  // namespace bellis
