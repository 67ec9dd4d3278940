/*
 * Builds a log line in a stream and delivers it when the line object ends: first to standard
 * error, then to the registered sinks under one process-wide lock. The console's threshold and
 * those of the sinks are folded into one atomic minimum, which the macros test before they
 * construct anything. Each change to a threshold or to the sink list recomputes that minimum under
 * the same lock.
 */
#include "base/logging.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/critical_section.h"
#include "base/string_format.h"
#include "base/time_format.h"
#include "os/clock.h"
#include "os/thread.h"

namespace rtc {
namespace {

constexpr size_t kTaggedTextBytes = 2048;

struct SinkEntry {
  LogSink* sink;
  int min_severity;
};

struct SinkList {
  // Has to be re-entrant: a sink may log, or add and remove sinks, while a delivery on the same
  // thread holds it.
  CriticalSection lock;
  std::vector<SinkEntry> entries;
};

// Never destroyed: static destructors and lingering threads may still log.
SinkList& Sinks() {
  static auto* const sinks = new SinkList;
  return *sinks;
}

std::atomic<int> g_console_severity{LS_NONE};
std::atomic<bool> g_thread_prefix{false};

std::string_view SeverityLabel(int severity) {
  constexpr std::array kLabels = {"SENSITIVE", "V", "D", "I", "W", "E", "NONE"};
  // Clamping keeps the index inside the table: severity 9 is shown as NONE, -1 as SENSITIVE.
  return kLabels[std::clamp<int>(severity, LS_SENSITIVE, LS_NONE)];
}

std::string ErrorText(LogErrorContext context, int error) {
  if (context == LogErrorContext::kNone) return {};
  // Error 2 gives "[0x00000002]"; only kErrno adds the system's message after it.
  std::string text = StringPrintf("[0x%08x]", static_cast<unsigned>(error));
  if (context == LogErrorContext::kErrno) text += " " + std::generic_category().message(error);
  return text;
}

void WriteToConsole(const std::string& text) {
  const std::string time = FormatLocalTime(os::WallMicros(), "%Y-%m-%d %H:%M:%S.");
  std::fprintf(stderr, "[%s] %s", time.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace

LogLine::LogLine(const char* file, int line, int severity, LogErrorContext error_context, int error,
                 int sink_id)
    : severity_(severity), sink_id_(sink_id), error_text_(ErrorText(error_context, error)) {
  if (g_thread_prefix) {
    stream_ << '[' << os::CurrentProcessId() << ':' << os::CurrentThreadId() << "] ";
  }
  stream_ << '[' << SeverityLabel(severity) << "] ";
  if (file != nullptr) stream_ << '(' << FileBaseName(file) << ':' << line << "): ";
  // Gives errno back before the caller's operands are evaluated, as formatting the prefix may have
  // changed it. saved_errno_ is the first member, so it was read before ErrorText() ran.
  errno = saved_errno_;
}

LogLine::LogLine(const char* file, int line, int severity, std::string_view tag, int sink_id)
    : LogLine(file, line, severity, tag, {}, sink_id) {}

LogLine::LogLine(const char* file, int line, int severity, std::string_view tag,
                 std::string_view subtag, int sink_id)
    : LogLine(file, line, severity, LogErrorContext::kNone, 0, sink_id) {
  stream_ << tag;
  if (!subtag.empty()) stream_ << '_' << subtag;
  stream_ << ": ";
}

LogLine::LogLine(LoggingSeverity severity) : severity_(severity) {
  if (g_thread_prefix) stream_ << '[' << os::CurrentThreadId() << "] ";
}

LogLine::~LogLine() {
  if (!error_text_.empty()) stream_ << " : " << error_text_;
  // Whatever outside text it quotes, a file's name or a URL, reaches no terminal as a control
  // sequence.
  const std::string text = ShownLine(std::move(stream_).str()) + '\n';

  if (severity_ >= g_console_severity) WriteToConsole(text);

  SinkList& sinks = Sinks();
  const CriticalSectionScope lock(&sinks.lock);
  // By index: a sink may change the list from inside its delivery.
  for (size_t i = 0; i < sinks.entries.size(); ++i) {
    // A copy, not a reference: a sink that is added during the delivery may reallocate the vector.
    const auto [sink, min_severity] = sinks.entries[i];
    // A line with id 2 reaches only sinks with id 2, and a sink with id 0 gets only lines with id
    // 0.
    const bool addressed = sink_id_ == kAllSinks || sink_id_ == sink->sink_id();
    if (addressed && severity_ >= min_severity) sink->OnLogMessage(text);
  }
  errno = saved_errno_;
}

void LogLine::SetConsoleSeverity(int severity) {
  const CriticalSectionScope lock(&Sinks().lock);
  g_console_severity = severity;
  UpdateMinSeverity();
}

void LogLine::SetThreadPrefix(bool enabled) { g_thread_prefix = enabled; }

void LogLine::AddSink(LogSink* sink, int min_severity) {
  const CriticalSectionScope lock(&Sinks().lock);
  Sinks().entries.push_back({sink, min_severity});
  UpdateMinSeverity();
}

void LogLine::RemoveSink(LogSink* sink) {
  const CriticalSectionScope lock(&Sinks().lock);
  std::vector<SinkEntry>& entries = Sinks().entries;
  const auto entry = std::ranges::find(entries, sink, &SinkEntry::sink);
  // Takes out one entry; a sink that was never added is no error.
  if (entry != entries.end()) entries.erase(entry);
  UpdateMinSeverity();
}

// The caller holds the list's lock. With the console at LS_NONE (6) and sinks at 3 and 5 the
// minimum is 3, so an LS_DEBUG (2) statement is skipped.
void LogLine::UpdateMinSeverity() {
  int severity = g_console_severity;
  for (const SinkEntry& entry : Sinks().entries) severity = std::min(severity, entry.min_severity);
  min_severity_ = severity;
}

void LogTaggedPrintf(int severity, const char* tag, const char* file, int line, const char* format,
                     ...) {
  char text[kTaggedTextBytes];
  const int prefix_length = FormatTo(text, sizeof(text) - 1, "[%s]", tag);
  va_list arguments;
  va_start(arguments, format);
  FormatToV(text + prefix_length, sizeof(text) - prefix_length, format, arguments);
  va_end(arguments);
  // The temporary ends with this statement, and that delivers the line.
  LogLine(file, line, severity, LogErrorContext::kNone, 0, kFileLogSinkId).stream() << text;
}

}  // namespace rtc
