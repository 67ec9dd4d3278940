#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace kestrel {

// The application's log levels: 0 to 5 are the severities, 6 (fatal) still keeps errors.
inline constexpr int kDefaultLogLevel = 3;
inline constexpr int kLogLevelNone = 7;

class LoggerSinkInterface {
 public:
  virtual ~LoggerSinkInterface() = default;
  // Must not log.
  virtual void Write(const std::string& line) = 0;
};

// Takes the lines of a level from the log for as long as it lives, stamps them with the machine's
// local time of day and passes them to its sinks. Any thread.
class LoggerSource final : public rtc::LogSink {
 public:
  // The type is the source's sink id.
  LoggerSource(int type, int level);
  ~LoggerSource() override;

  void SetLevel(int level);
  void AddSink(std::shared_ptr<LoggerSinkInterface> sink);
  void RemoveSink(const LoggerSinkInterface* sink);

  void OnLogMessage(const std::string& line) override;
  // Passes a line on without a time.
  void OnLog(const std::string& line);

 private:
  std::atomic<int> level_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<LoggerSinkInterface>> sinks_;
};

}  // namespace kestrel
