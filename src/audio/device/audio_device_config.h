#pragma once

#include <cstdint>
#include <string>

#include "platform/sound/sound_devices.h"

namespace rtmedia {

// What the owner of the audio device module asks of it. Given to `SetConfig` before `Init`.
struct AudioDeviceConfig {
  // One line for the log.
  std::string ToString() const;

  // These choose the scene of the audio session.
  bool enable_voip_mode = true;
  bool is_interactive_mode = false;

  // Carried for the remote configuration; no device on this platform reads them.
  bool is_specified_device = false;
  int32_t audio_mode = 3;
  int32_t audio_source = 7;
  int32_t stream_type = 0;
  bool manual_config_sample_rate = false;
  int32_t audio_sample_rate = 16000;
  bool manual_config_audio_api_type = false;
  int32_t audio_api_type = 0;
  bool manual_config_aec = false;
  bool use_hardware_aec = false;

  bool enable_stereo_capture = false;
  bool enable_stereo_render = false;

  // Records silence in this format, in place of the microphone.
  bool use_external_audio_recorder = false;
  int32_t external_audio_record_samplerate = 16000;
  int32_t external_audio_record_channels = 1;

  // Pulls playout in this format and discards it, in place of the loudspeaker.
  bool use_external_audio_player = false;
  int32_t external_audio_play_samplerate = 16000;
  int32_t external_audio_play_channels = 1;

  bool enable_media_player_mode = false;  // A playback-only session while nothing is recorded.
  bool enable_hardware_earback = false;   // Carried only.
  bool enable_high_quality_with_wired_headset = false;  // No voice chat while one is plugged in.
  bool enable_volume_calibration = false;  // Keeps the output volume at a tenth or more.
  int32_t min_volume_threshold = 0;        // In tenths: the least volume at the first playout.
  bool enable_abnormal_reset = false;      // Carried only.

  platform::SoundDevices devices;
};

}  // namespace rtmedia
