#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "os/clock.h"

// The network SDK's log, clock and random ids. Callable from any thread.
//
//   NETSDK_LOG(kInfo, "port=%d", port);
//   NETSDK_LOG_TAG(kError, msg.invocation, "no stream, url=%s", url.c_str());
//
// Push URLs and auth_key values are masked in every line, so call sites may print them freely.
#define NETSDK_LOG_TAG(level, tag, ...)                                                   \
  do {                                                                                    \
    if (::zorvnet::NetsdkLogSettings::Instance().IsEnabled(::zorvnet::LogLevel::level)) { \
      ::zorvnet::NetsdkLog(__FILE__, __LINE__, __func__, ::zorvnet::LogLevel::level, tag, \
                           __VA_ARGS__);                                                  \
    }                                                                                     \
  } while (false)
#define NETSDK_LOG(level, ...) NETSDK_LOG_TAG(level, {}, __VA_ARGS__)

namespace zorvnet {

enum class LogLevel { kOff = -1, kAll = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// Receives one line without a line end, from any thread of the SDK and from several at once; it
// must not log through the SDK nor change its log settings.
using LogCallback = void (*)(void* user_data, LogLevel level, const char* text);

class NetsdkLogSettings {
 public:
  static NetsdkLogSettings& Instance();

  bool IsEnabled(LogLevel level) const {
    const LogLevel minimum = min_level_.load(std::memory_order_relaxed);
    return level <= LogLevel::kError && minimum != LogLevel::kOff && level >= minimum;
  }
  bool time_enabled() const { return enable_time_; }

  // A `min_level` that is no LogLevel leaves the minimum as it was. Lines after it go to the new
  // callback at once; it returns once no line is with the callback it replaced.
  void SetLogParam(void* user_data, LogCallback callback, LogLevel min_level, bool enable_time);
  // To the callback, or to standard output if there is none.
  void Deliver(LogLevel level, const std::string& line);

 private:
  std::mutex change_mutex_;  // serialises SetLogParam, taken before mutex_
  std::mutex mutex_;
  std::condition_variable idle_;  // a count of in_flight_ fell to 0
  LogCallback callback_ = nullptr;
  void* user_data_ = nullptr;
  // Changes of the callback so far; the lines in delivery, counted by the parity of the change
  // whose callback they took.
  size_t generation_ = 0;
  std::array<size_t, 2> in_flight_{};
  std::atomic<LogLevel> min_level_ = LogLevel::kDebug;
  std::atomic<bool> enable_time_ = true;
};

[[gnu::format(printf, 6, 7)]] void NetsdkLog(const char* path, int line, const char* function,
                                             LogLevel level, std::string_view tag,
                                             const char* format, ...);

// `text` with its push URLs and auth_key values masked.
std::string MaskSecrets(std::string text);

// All timers and time-outs of the SDK. Never 0, which stands for "not yet".
inline int64_t ZorvnetNowNanos() { return os::MonotonicNanos(); }
inline int64_t ZorvnetNowMillis() { return ZorvnetNowNanos() / 1'000'000; }

// Random ids from 1 to 2^31 - 1, none of them twice.
class UniqueRandomIdGenerator {
 public:
  uint32_t Next();

 private:
  std::mutex mutex_;
  std::mt19937 generator_{std::random_device{}()};
  std::set<uint32_t> used_;
};

// Logs how long a scope took, if that was more than `threshold_ms`; always if that is 0.
class TimeCost {
 public:
  TimeCost(const char* name, int64_t threshold_ms) : threshold_ms_(threshold_ms), name_(name) {}
  TimeCost(const TimeCost&) = delete;
  TimeCost& operator=(const TimeCost&) = delete;
  ~TimeCost();

 private:
  const int64_t start_ms_ = ZorvnetNowMillis();
  const int64_t threshold_ms_;
  const char* const name_;
};

}  // namespace zorvnet
