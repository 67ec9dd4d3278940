#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/sound/audio_session.h"

namespace rtmedia {

// What the session is used for. It decides the category and the mode.
enum class AudioSessionScene : int32_t { kVoiceChat = 0, kPlayAndRecord = 1, kPlayback = 2 };

// The audio session as someone wants it, or as it once was. The static functions may be called
// from any thread.
struct RtAudioSessionConfiguration {
  // Such a machine records at 16 kHz and in longer buffers.
  static bool IsLowPerformanceDevice();
  static int32_t GetPreferredSampleRate();
  static double GetPreferredIoBufferDuration();

  // The session as it is now.
  static RtAudioSessionConfiguration currentConfiguration();

  // What the audio device asks of the session. Setting nothing brings back the defaults.
  static RtAudioSessionConfiguration mediaConfiguration();
  static void setMediaConfiguration(
      const std::optional<RtAudioSessionConfiguration>& configuration);
  static void editMediaConfiguration(const std::function<void(RtAudioSessionConfiguration&)>& edit);

  // The session as the application had it, to be restored when the audio device lets go.
  static RtAudioSessionConfiguration userConfiguration();
  static void setUserConfiguration(const std::optional<RtAudioSessionConfiguration>& configuration);

  platform::AudioCategory category = platform::AudioCategory::kPlayAndRecord;
  uint64_t categoryOptions = platform::kMixWithOthers | platform::kAllowBluetooth;
  platform::AudioMode mode = platform::AudioMode::kDefault;
  double sampleRate = GetPreferredSampleRate();
  double ioBufferDuration = GetPreferredIoBufferDuration();  // Seconds.
  int64_t inputNumberOfChannels = 1;
  int64_t outputNumberOfChannels = 1;
};

}  // namespace rtmedia
