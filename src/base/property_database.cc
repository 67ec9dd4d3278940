#include "base/property_database.h"

#include <sstream>

namespace rtc {

void DataDiction::Set(std::string_view key, std::string_view value) {
  const std::lock_guard lock(mutex_);
  values_[std::string(key)] = value;
}

std::optional<std::string> DataDiction::Find(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto entry = values_.find(key);
  if (entry == values_.end()) return std::nullopt;
  return entry->second;
}

PropertyDatabase* PropertyDatabase::Instance() {
  static auto* const database = new PropertyDatabase;
  return database;
}

void PropertyDatabase::SetInt(bool global, std::string_view key, int value) {
  SetString(global, key, std::to_string(value));
}

void PropertyDatabase::SetBool(bool global, std::string_view key, bool value) {
  SetString(global, key, value ? "true" : "false");
}

void PropertyDatabase::SetString(bool global, std::string_view key, std::string_view value) {
  scopes_[global].Set(key, value);
}

int PropertyDatabase::GetInt(bool global, std::string_view key, int fallback) const {
  const std::optional<std::string> text = scopes_[global].Find(key);
  if (!text) return fallback;
  int value = 0;
  std::istringstream(*text) >> value;
  return value;
}

bool PropertyDatabase::GetBool(bool global, std::string_view key, bool fallback) const {
  const std::optional<std::string> text = scopes_[global].Find(key);
  return text ? *text != "false" : fallback;
}

std::string PropertyDatabase::GetString(bool global, std::string_view key,
                                        std::string_view fallback) const {
  return scopes_[global].Find(key).value_or(std::string(fallback));
}

DeviceState PropertyDatabase::ReadDeviceState() const {
  return {.microphone_open = GetBool(true, property::kMicOpen, false),
          .microphone_interrupted = GetBool(true, property::kMicInterrupted, false),
          .camera_open = GetBool(true, property::kCameraOpen, false),
          .audio_disabled = !GetBool(true, property::kAudioEnabled, true),
          .video_disabled = !GetBool(true, property::kVideoEnabled, true),
          .in_background = GetBool(true, property::kAppInBackground, false),
          .accompaniment_playing = GetBool(true, property::kAccompanimentPlaying, false)};
}

}  // namespace rtc
