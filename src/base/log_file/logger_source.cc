/*
 * Registers with the process-wide log and hands each line it takes, under one mutex, to sinks
 * whose ownership it shares.
 */
#include "base/log_file/logger_source.h"

#include <algorithm>
#include <utility>

#include "base/time_format.h"
#include "os/clock.h"

namespace kestrel {
namespace {

int SeverityOfLevel(int level) {
  if (level < 0 || level > kLogLevelNone) return rtc::LS_WARNING;
  // Level 6 becomes LS_ERROR, because severity 6 is LS_NONE and would shut errors out.
  return level == kLogLevelNone ? rtc::LS_NONE : std::min<int>(level, rtc::LS_ERROR);
}

}  // namespace

LoggerSource::LoggerSource(int type, int level) : LogSink(type) {
  rtc::LogLine::SetThreadPrefix(true);
  SetLevel(level);
}

LoggerSource::~LoggerSource() { rtc::LogLine::RemoveSink(this); }

void LoggerSource::SetLevel(int level) {
  // AddSink() does not look for duplicates, so without this removal each change of level would
  // deliver every line once more.
  rtc::LogLine::RemoveSink(this);
  level_ = level;
  rtc::LogLine::AddSink(this, SeverityOfLevel(level));
}

void LoggerSource::AddSink(std::shared_ptr<LoggerSinkInterface> sink) {
  const std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void LoggerSource::RemoveSink(const LoggerSinkInterface* sink) {
  const std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [sink](const auto& held) { return held.get() == sink; });
}

void LoggerSource::OnLogMessage(const std::string& line) {
  // The machine's local time, as on the console and in the file's name.
  OnLog(rtc::FormatLocalTime(os::WallMicros(), "%H:%M:%S.") + " " + line);
}

void LoggerSource::OnLog(const std::string& line) {
  // OnLog() can be called directly, past the log's own threshold, so silence is enforced here too.
  if (level_ == kLogLevelNone) return;
  const std::lock_guard lock(mutex_);
  for (const auto& sink : sinks_) sink->Write(line);
}

}  // namespace kestrel
