#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/log_file/log_adapter_serializer.h"
#include "base/log_file/logger_source.h"

namespace LogAdapter {

// Copies the log into files for as long as it lives. Writing happens on the thread that logs.
class LogAdapterImpl {
 public:
  // A level outside 0 to 7 counts as 0.
  LogAdapterImpl(LogType type, std::string directory, std::string name, int level,
                 int64_t max_part_kb)
      : serializer_(std::make_shared<LogAdapterSerializer>(type, std::move(directory),
                                                           std::move(name), max_part_kb)),
        source_(static_cast<int>(type), level >= 0 && level <= kestrel::kLogLevelNone ? level : 0) {
    source_.AddSink(serializer_);
  }

  // Clamps the level to 0 to 7.
  void SetLevel(int level) {
    level = std::clamp(level, 0, kestrel::kLogLevelNone);
    source_.SetLevel(level);
    serializer_->SetLevel(level);
  }

  // For the file's place and state.
  LogAdapterSerializer& serializer() { return *serializer_; }

 private:
  const std::shared_ptr<LogAdapterSerializer> serializer_;
  kestrel::LoggerSource source_;
};

}  // namespace LogAdapter
