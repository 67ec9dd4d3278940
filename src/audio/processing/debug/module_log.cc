#include "audio/processing/debug/module_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace corvyn_apm {
namespace {

constexpr int kPrefixBufferSize = 256;

constinit ModuleLog apm_log("CorvynApm");

}  // namespace

void ModuleLog::Line(const char* file, int line, const char* format, ...) const {
  char text[kLineBufferSize];
  const int wanted = std::snprintf(text, kPrefixBufferSize, "[%s]: (%s: %d) ", tag_, file, line);
  const auto prefix_length = static_cast<size_t>(std::clamp(wanted, 0, kPrefixBufferSize - 1));

  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text + prefix_length, sizeof(text) - prefix_length, format, arguments);
  va_end(arguments);

  if (const LogSink sink = sink_.load()) {
    sink(text, static_cast<int>(std::strlen(text)));
  } else {
    std::fputs(text, stdout);
  }
}

ModuleLog& ApmLog() { return apm_log; }

}  // namespace corvyn_apm
