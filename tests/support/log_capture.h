#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

namespace nexo::test {

// Collects the log lines of every thread while it lives, printf-style ones included.
class LogCapture : public rtc::LogSink {
 public:
  explicit LogCapture(int min_severity = rtc::LS_VERBOSE, int sink_id = rtc::kFileLogSinkId)
      : LogSink(sink_id) {
    rtc::LogLine::AddSink(this, min_severity);
  }
  ~LogCapture() override { rtc::LogLine::RemoveSink(this); }

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // The number of lines that hold `text`.
  int Count(std::string_view text) const {
    return static_cast<int>(std::ranges::count_if(
        lines(), [text](const std::string& line) { return line.find(text) != line.npos; }));
  }
  bool Contains(std::string_view text) const { return Count(text) > 0; }

  // What the lines of printf-style `tag` say, after their "[tag]", each with its line end.
  std::string Said(std::string_view tag) const {
    const std::string label = "[" + std::string(tag) + "]";
    std::string said;
    for (const std::string& line : lines()) {
      const size_t at = line.find(label);
      if (at != line.npos) said += line.substr(at + label.size());
    }
    return said;
  }

  void Clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void OnLogMessage(const std::string& line) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace nexo::test
