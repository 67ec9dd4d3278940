#include "realtime/common/sdk/framework_utils.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "base/string_format.h"
#include "base/url_mask.h"

namespace zorvnet {
namespace {

constexpr std::array kLevelNames = {"", "DEBUG", "INFO", "WARN", "ERROR"};

std::string NetsdkLogTime() {
  const int64_t now_ms = os::WallMillis();
  const time_t seconds = now_ms / 1000;
  tm local{};
  localtime_r(&seconds, &local);
  return rtc::StringPrintf("%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                           local.tm_sec, static_cast<int>(now_ms % 1000));
}

// Rewrites each stretch that begins with `start` and runs up to one of `terminators`.
template <typename Mask>
void MaskEach(std::string& text, std::string_view start, std::string_view terminators, Mask mask) {
  for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at)) {
    const size_t length = std::min(text.find_first_of(terminators, at), text.size()) - at;
    const std::string masked = mask(std::string_view(text).substr(at, length));
    text.replace(at, length, masked);
    at += masked.size();
  }
}

}  // namespace

NetsdkLogSettings& NetsdkLogSettings::Instance() {
  // Never destroyed: a host lookup may still log while the process exits.
  static auto* const settings = new NetsdkLogSettings;
  return *settings;
}

void NetsdkLogSettings::SetLogParam(void* user_data, LogCallback callback, LogLevel min_level,
                                    bool enable_time) {
  {
    // One change at a time, each waiting for the lines of the callback it replaced.
    const std::lock_guard change(change_mutex_);
    std::unique_lock lock(mutex_);
    user_data_ = user_data;
    callback_ = callback;
    if (min_level >= LogLevel::kOff && min_level <= LogLevel::kError) min_level_ = min_level;
    enable_time_ = enable_time;
    // Once this has returned, no line goes to the callback it replaced: the lines that took it
    // are waited for. New lines take the new callback and are counted apart.
    const size_t replaced = generation_ % 2;
    ++generation_;
    idle_.wait(lock, [&] { return in_flight_[replaced] == 0; });
  }
  NETSDK_LOG(kInfo, "set log param, user data=%p, callback=%p, min level=%d, enable time=%d",
             user_data, reinterpret_cast<void*>(callback), static_cast<int>(min_level),
             enable_time);
}

void NetsdkLogSettings::Deliver(LogLevel level, const std::string& line) {
  // The callback runs under no lock of this library: a line may be delivered while another
  // thread's is, and the callback may wait there for a lock that another thread holds as it logs
  // through this library (the process log's, whose sinks may do so).
  LogCallback callback = nullptr;
  void* user_data = nullptr;
  size_t counted = 0;
  {
    const std::lock_guard lock(mutex_);
    callback = callback_;
    user_data = user_data_;
    counted = generation_ % 2;
    ++in_flight_[counted];
  }
  // Counted out however the callback ends, a throw too.
  struct Done {
    NetsdkLogSettings& settings;
    size_t counted;
    ~Done() {
      const std::lock_guard lock(settings.mutex_);
      if (--settings.in_flight_[counted] == 0) settings.idle_.notify_all();
    }
  } done{*this, counted};
  if (callback == nullptr) {
    std::puts(line.c_str());
  } else if (IsEnabled(level)) {
    callback(user_data, level, line.c_str());
  }
}

void NetsdkLog(const char* path, int line, const char* function, LogLevel level,
               std::string_view tag, const char* format, ...) {
  NetsdkLogSettings& settings = NetsdkLogSettings::Instance();
  std::string text;
  if (settings.time_enabled()) text.append("[").append(NetsdkLogTime()).append("]");
  text.append("[").append(kLevelNames.at(static_cast<size_t>(level))).append("]<NETSDK>");
  if (!tag.empty()) text.append("[").append(tag).append("]");
  text.append("[").append(rtc::FileBaseName(path));
  text += rtc::StringPrintf("->%s:%d] ", function, line);

  va_list arguments;
  va_start(arguments, format);
  text += rtc::StringPrintfV(format, arguments);
  va_end(arguments);
  settings.Deliver(level, MaskSecrets(std::move(text)));
}

std::string MaskSecrets(std::string text) {
  static constexpr std::string_view kAuthKey = "auth_key=";
  MaskEach(text, "vrtc://", " ,}\n", rtc::MaskPushUrl);
  MaskEach(text, kAuthKey, "& }\n",
           [](std::string_view) { return std::string(kAuthKey).append(rtc::kMaskedText); });
  return text;
}

uint32_t UniqueRandomIdGenerator::Next() {
  const std::lock_guard lock(mutex_);
  std::uniform_int_distribution<uint32_t> ids(1, std::numeric_limits<int32_t>::max());
  for (;;) {
    const uint32_t id = ids(generator_);
    if (used_.insert(id).second) return id;
  }
}

TimeCost::~TimeCost() {
  const int64_t elapsed_ms = ZorvnetNowMillis() - start_ms_;
  if (threshold_ms_ == 0 || elapsed_ms > threshold_ms_) {
    NETSDK_LOG(kInfo, "%s=%" PRId64, name_, elapsed_ms);
  }
}

}  // namespace zorvnet
