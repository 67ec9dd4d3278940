#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rtc {

// The keys of the global scope.
namespace property {
inline constexpr std::string_view kMicOpen = "mic.bOpen";
inline constexpr std::string_view kMicInterrupted = "mic.bInterrupt";
inline constexpr std::string_view kMicErrorCode = "mic.iErrorCode";
inline constexpr std::string_view kMicPortType = "mic.iPortType";
inline constexpr std::string_view kMicPortName = "mic.sPortName";
inline constexpr std::string_view kSpeakerErrorCode = "speaker.iErrorCode";
inline constexpr std::string_view kSpeakerPortType = "speaker.iPortType";
inline constexpr std::string_view kSpeakerPortName = "speaker.sPortName";
inline constexpr std::string_view kAudioLayer = "adm.iLayer";
inline constexpr std::string_view kAppInBackground = "app.bBackground";
inline constexpr std::string_view kCameraOpen = "cam.bOpen";
inline constexpr std::string_view kAudioEnabled = "audio.bEnable";
inline constexpr std::string_view kVideoEnabled = "video.bEnable";
inline constexpr std::string_view kAccompanimentPlaying = "audio.bAccompanyPlaying";
}  // namespace property

struct DeviceState {
  bool microphone_open = false;
  bool microphone_interrupted = false;
  bool camera_open = false;
  bool audio_disabled = false;
  bool video_disabled = false;
  bool in_background = false;
  bool accompaniment_playing = false;

  bool operator==(const DeviceState&) const = default;
};

// One scope of the database: texts by key. Any thread.
class DataDiction {
 public:
  void Set(std::string_view key, std::string_view value);
  std::optional<std::string> Find(std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// Named values through which the audio session, the audio device and the video encoders share the
// state of the devices without knowing each other. Values are kept as text, so one written with one
// type can be read with another. `global` chooses between two independent scopes. Any thread.
class PropertyDatabase {
 public:
  // Never destroyed.
  static PropertyDatabase* Instance();

  void SetInt(bool global, std::string_view key, int value);
  void SetBool(bool global, std::string_view key, bool value);
  void SetString(bool global, std::string_view key, std::string_view value);

  // 0 for a text that does not begin with a number.
  int GetInt(bool global, std::string_view key, int fallback) const;
  // True for every text but "false".
  bool GetBool(bool global, std::string_view key, bool fallback) const;
  std::string GetString(bool global, std::string_view key, std::string_view fallback) const;

  // The flags are read one by one, not as of one moment.
  DeviceState ReadDeviceState() const;

 private:
  DataDiction scopes_[2];  // Indexed by `global`.
};

}  // namespace rtc
