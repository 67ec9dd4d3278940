// The process-wide state of the audio device, each key of the property database with its type.

#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/property_database.h"

namespace rtmedia {

// Reads as false, 0 or empty until it is set. Any thread.
template <typename T>
struct DeviceProperty {
  T Get() const {
    const rtc::PropertyDatabase& database = *rtc::PropertyDatabase::Instance();
    if constexpr (std::is_same_v<T, bool>) {
      return database.GetBool(/*global=*/true, key, false);
    } else if constexpr (std::is_same_v<T, int>) {
      return database.GetInt(/*global=*/true, key, 0);
    } else {
      return database.GetString(/*global=*/true, key, "");
    }
  }

  void Set(const T& value) const {
    rtc::PropertyDatabase& database = *rtc::PropertyDatabase::Instance();
    if constexpr (std::is_same_v<T, bool>) {
      database.SetBool(/*global=*/true, key, value);
    } else if constexpr (std::is_same_v<T, int>) {
      database.SetInt(/*global=*/true, key, value);
    } else {
      database.SetString(/*global=*/true, key, value);
    }
  }

  std::string_view key;
};

inline constexpr DeviceProperty<bool> kMicOpen{rtc::property::kMicOpen};
inline constexpr DeviceProperty<bool> kMicInterrupted{rtc::property::kMicInterrupted};
inline constexpr DeviceProperty<bool> kAppInBackground{rtc::property::kAppInBackground};
inline constexpr DeviceProperty<int> kAudioLayer{rtc::property::kAudioLayer};

// Values of `AdmError`.
inline constexpr DeviceProperty<int> kMicErrorCode{rtc::property::kMicErrorCode};
inline constexpr DeviceProperty<int> kSpeakerErrorCode{rtc::property::kSpeakerErrorCode};

inline constexpr DeviceProperty<int> kMicPortType{rtc::property::kMicPortType};
inline constexpr DeviceProperty<int> kSpeakerPortType{rtc::property::kSpeakerPortType};
inline constexpr DeviceProperty<std::string> kMicPortName{rtc::property::kMicPortName};
inline constexpr DeviceProperty<std::string> kSpeakerPortName{rtc::property::kSpeakerPortName};

}  // namespace rtmedia
