/*
 * Turns the configuration into one line of text for the log, by walking a table of names and
 * values in which flags and numbers share one integer type.
 */
#include "audio/device/audio_device_config.h"

#include <utility>

namespace rtmedia {

std::string AudioDeviceConfig::ToString() const {
  // The shared `int32_t` lets one loop print them all, with flags as 0 or 1. The list is kept by
  // hand: a setting added to the struct shows up in the log once it has an entry here. `devices`
  // is not a number and has none.
  const std::pair<const char*, int32_t> fields[] = {
      {"enable_voip_mode", enable_voip_mode},
      {"is_interactive_mode", is_interactive_mode},
      {"is_specified_device", is_specified_device},
      {"audio_mode", audio_mode},
      {"audio_source", audio_source},
      {"stream_type", stream_type},
      {"manual_config_sample_rate", manual_config_sample_rate},
      {"audio_sample_rate", audio_sample_rate},
      {"manual_config_audio_api_type", manual_config_audio_api_type},
      {"audio_api_type", audio_api_type},
      {"enable_stereo_capture", enable_stereo_capture},
      {"enable_stereo_render", enable_stereo_render},
      {"use_external_audio_recorder", use_external_audio_recorder},
      {"external_audio_record_samplerate", external_audio_record_samplerate},
      {"external_audio_record_channels", external_audio_record_channels},
      {"use_external_audio_player", use_external_audio_player},
      {"external_audio_play_samplerate", external_audio_play_samplerate},
      {"external_audio_play_channels", external_audio_play_channels},
      {"enable_media_player_mode", enable_media_player_mode},
      {"enable_hardware_earback", enable_hardware_earback},
      {"enable_high_quality_with_wired_headset", enable_high_quality_with_wired_headset},
      {"enable_volume_calibration", enable_volume_calibration},
      {"min_volume_threshold", min_volume_threshold},
      {"enable_abnormal_reset", enable_abnormal_reset},
  };
  std::string text = "[AudioDeviceConfig]::[ ";
  // The separator goes in front of each entry, so with the default settings the text begins
  // `[AudioDeviceConfig]::[ , enable_voip_mode: 1, is_interactive_mode: 0`.
  for (const auto& [name, value] : fields) {
    text.append(", ").append(name).append(": ").append(std::to_string(value));
  }
  return text + " ]";
}

}  // namespace rtmedia
