// The guard and the log lines that the operations of AudioDeviceModuleImpl share. For its own
// source files only.

#pragma once

#include <functional>
#include <sstream>
#include <string>

#include "audio/device/audio_device_impl.h"
#include "audio/device/device_log.h"

namespace rtmedia {

template <typename... Arguments>
void AudioDeviceModuleImpl::LogCall(const char* operation, Arguments... arguments) const {
  const auto argument_list = [&] {
    std::ostringstream text;
    // With arguments 3 and 5 the text is "(3, 5)": the separator starts as the bracket and turns
    // into a comma after the first. An empty pack gives no brackets at all.
    if constexpr (sizeof...(arguments) > 0) {
      const char* separator = "(";
      ((text << separator << arguments, separator = ", "), ...);
      text << ")";
    }
    return text.str();
  };
  MODULE_LOG_AS(LS_INFO, operation) << operation << argument_list();
}

// The call is logged before the state is looked at, so refused calls show up in the log too. False
// means that the caller must give up.
template <typename... Arguments>
bool AudioDeviceModuleImpl::Enter(const char* operation, Arguments... arguments) const {
  LogCall(operation, arguments...);
  return initialized_;
}

template <typename T>
T AudioDeviceModuleImpl::Output(const char* operation, T value) const {
  MODULE_LOG_AS(LS_INFO, operation) << "output: " << value;
  return value;
}

template <typename T, typename Getter>
int32_t AudioDeviceModuleImpl::Fetch(Getter getter, T* out) const {
  T value{};
  // Only -1 counts as failure, and then `*out` keeps its old value.
  if (std::invoke(getter, device_, value) == -1) return -1;
  *out = value;
  return 0;
}

template <typename T, typename Getter>
int32_t AudioDeviceModuleImpl::Query(const char* operation, Getter getter, T* out,
                                     const char* failure) const {
  if (!Enter(operation)) return -1;
  if (Fetch(getter, out) != 0) {
    // A null `failure` makes the failure silent; the caller still gets -1.
    if (failure != nullptr) MODULE_LOG_AS(LS_ERROR, operation) << failure;
    return -1;
  }
  Output(operation, *out);
  return 0;
}

}  // namespace rtmedia
