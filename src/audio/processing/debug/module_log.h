// Log lines of the signal-processing libraries, which report through a plain text
// sink of their own. Any thread.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvyn_apm {

// `text` is terminated, and ends in a line feed only if the message has one.
using LogSink = void (*)(const char* text, int length);

// Writes lines of the form "[tag]: (file: line) message".
class ModuleLog {
 public:
  static constexpr size_t kLineBufferSize = 2048;  // Longer lines are cut.

  explicit constexpr ModuleLog(const char* tag) : tag_(tag) {}

  // Null restores the default, standard output.
  void InstallSink(LogSink sink) { sink_.store(sink); }

  [[gnu::format(printf, 4, 5)]] void Line(const char* file, int line, const char* format,
                                          ...) const;

 private:
  const char* const tag_;
  std::atomic<LogSink> sink_ = nullptr;
};

// The one log of the processing module.
ModuleLog& ApmLog();

// The low bits of an object's address, which tell instances apart in the log.
inline unsigned LogAddress(const void* object) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(object));
}

}  // namespace corvyn_apm

#define APM_LOG(...) ::corvyn_apm::ApmLog().Line(__FILE_NAME__, __LINE__, __VA_ARGS__)
