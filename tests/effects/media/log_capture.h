// Collects the effects engine's log lines while alive, from the debug level up.

#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "effects/base/log.h"

namespace bellis::test {

class LogCapture {
 public:
  LogCapture() : old_level_(LogRecord::GetMinLevel()) {
    LogRecord::SetMinLevel(LogLevel::kDebug);
    SetLogSink([this](LogLevel, const std::string& line) { lines_.push_back(line); });
  }
  ~LogCapture() {
    SetLogSink(nullptr);
    LogRecord::SetMinLevel(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // How many lines hold `text`.
  int Count(const std::string& text) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  const std::vector<std::string>& lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  LogLevel old_level_;
  std::vector<std::string> lines_;
};

}  // namespace bellis::test
