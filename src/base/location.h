#pragma once

#include <string>

namespace rtc {

// Where a task or message was posted from, for warnings about it. Both texts are static.
class Location {
 public:
  constexpr Location() = default;
  constexpr Location(const char* function_name, const char* file_and_line)
      : function_name_(function_name), file_and_line_(file_and_line) {}

  constexpr const char* function_name() const { return function_name_; }
  constexpr const char* file_and_line() const { return file_and_line_; }

  // "function@file:line", 255 characters at most.
  std::string ToString() const;

 private:
  const char* function_name_ = "Unknown";
  const char* file_and_line_ = "Unknown";
};

}  // namespace rtc

#define NEXO_STRINGIFY_TOKEN(token) #token
#define NEXO_STRINGIFY(macro) NEXO_STRINGIFY_TOKEN(macro)
#define NEXO_FROM_HERE ::rtc::Location(__func__, __FILE_NAME__ ":" NEXO_STRINGIFY(__LINE__))
