#pragma once

#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>
#include <string_view>

// The library's one log. Any thread may write to it. A statement below the minimum severity costs
// one comparison and evaluates none of its operands.
//
//   NEXO_LOG(LS_INFO) << "connected after " << elapsed_ms << " ms";
//   NEXO_LOG_ERRNO(LS_ERROR) << "bind";                 // appends errno and its text
//   NEXO_LOG_TAG(LS_VERBOSE, "Recv") << "Error = " << error;   // "Recv: Error = 11"
//   NEXO_LOGF(LS_WARNING, "LivePush", "fps %d", fps);   // "[LivePush]fps 20"
namespace rtc {

enum LoggingSeverity : int {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_DEBUG = 2,
  LS_INFO = 3,
  LS_WARNING = 4,
  LS_ERROR = 5,
  LS_NONE = 6,
};

// What a line appends about an error code.
enum class LogErrorContext { kNone = 0, kErrno = 1, kCodeOnly = 2 };

// A line with this sink id goes to every sink, any other only to the sinks with the same id.
inline constexpr int kAllSinks = 0;
inline constexpr int kFileLogSinkId = 2;

// Receives finished lines, one at a time, on the thread that logs. It may log in turn.
class LogSink {
 public:
  explicit LogSink(int sink_id = kAllSinks) : sink_id_(sink_id) {}
  virtual ~LogSink() = default;

  virtual void OnLogMessage(const std::string& line) = 0;
  int sink_id() const { return sink_id_; }

 private:
  const int sink_id_;
};

// One line being built; it is delivered when the object ends. Leaves errno as it found it.
class LogLine {
 public:
  // `file` may be null, which leaves the position out.
  LogLine(const char* file, int line, int severity,
          LogErrorContext error_context = LogErrorContext::kNone, int error = 0,
          int sink_id = kAllSinks);
  LogLine(const char* file, int line, int severity, std::string_view tag, int sink_id = kAllSinks);
  LogLine(const char* file, int line, int severity, std::string_view tag, std::string_view subtag,
          int sink_id = kAllSinks);
  // Without label and position.
  explicit LogLine(LoggingSeverity severity);
  ~LogLine();

  std::ostream& stream() { return stream_; }

  // The lowest severity that the console or any sink takes. Starts at LS_NONE.
  static int MinSeverity() { return min_severity_.load(std::memory_order_relaxed); }
  static bool IsEnabled(int severity) { return severity >= MinSeverity(); }

  // Lines of this severity and above are copied to standard error.
  static void SetConsoleSeverity(int severity);
  // Whether lines start with the process and thread ids.
  static void SetThreadPrefix(bool enabled);
  // The sink is not owned. Once RemoveSink() has returned, no other thread is inside it.
  static void AddSink(LogSink* sink, int min_severity);
  static void RemoveSink(LogSink* sink);

 private:
  static void UpdateMinSeverity();

  static inline std::atomic<int> min_severity_{LS_NONE};

  const int saved_errno_ = errno;
  const int severity_;
  const int sink_id_ = kAllSinks;
  std::ostringstream stream_;
  std::string error_text_;
};

// Logs "[tag]" and the formatted text, 2047 characters at most, to the console and the log file.
// It formats whatever the severity: NEXO_LOGF tests that first.
[[gnu::format(printf, 5, 6)]] void LogTaggedPrintf(int severity, const char* tag, const char* file,
                                                   int line, const char* format, ...);

// Turns a stream expression into void, so that it can be an arm of a conditional.
struct DiscardStream {
  void operator&(std::ostream&) const {}
};

}  // namespace rtc

#define NEXO_LOG_LINE(severity, ...)                           \
  __builtin_expect(!::rtc::LogLine::IsEnabled(severity), true) \
      ? static_cast<void>(0)                                   \
      : ::rtc::DiscardStream() &                               \
            ::rtc::LogLine(__FILE_NAME__, __LINE__, severity __VA_OPT__(, ) __VA_ARGS__).stream()

// The _AT forms take the severity as an expression.
#define NEXO_LOG_AT(severity) NEXO_LOG_LINE(severity)
#define NEXO_LOGF_AT(severity, tag, ...)                        \
  (__builtin_expect(!::rtc::LogLine::IsEnabled(severity), true) \
       ? static_cast<void>(0)                                   \
       : ::rtc::LogTaggedPrintf(severity, tag, __FILE_NAME__, __LINE__, __VA_ARGS__))

#define NEXO_LOG(severity) NEXO_LOG_LINE(::rtc::severity)
#define NEXO_LOG_TAG(severity, tag) NEXO_LOG_LINE(::rtc::severity, std::string_view(tag))
#define NEXO_LOG_SYSTEM_ERROR(severity, error) \
  NEXO_LOG_LINE(::rtc::severity, ::rtc::LogErrorContext::kErrno, error)
#define NEXO_LOG_ERRNO(severity) NEXO_LOG_SYSTEM_ERROR(severity, errno)
#define NEXO_LOGF(severity, tag, ...) NEXO_LOGF_AT(::rtc::severity, tag, __VA_ARGS__)
