#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/common/sdk/stream_param.h"
#include "support/manual_clock.h"

namespace zorvnet {

// Blanks and bars between the digits are for the reader.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::string digits(text);
  std::erase_if(digits, [](char c) { return !std::isxdigit(c); });
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// One AAC track "a" and one H.264 track "v".
inline StreamParam LiveStream(const std::string& url = "u") {
  StreamParam param{.url = url, .stream_mode = StreamMode::kWend};
  AudioTrackParam& audio = param.audio_tracks.emplace_back();
  audio.track_label = "a";
  audio.ssrc_infos.push_back({0x01020304});
  audio.codec = Codec::kAac;
  audio.sample_rate = 48000;
  audio.channels = 1;
  VideoTrackParam& video = param.video_tracks.emplace_back();
  video.track_label = "v";
  video.ssrc_infos.push_back({0x05060708});
  video.codec = Codec::kH264;
  return param;
}

class SignalingTestBase : public testing::Test {
 protected:
  SignalingTestBase() { SetLogLevel(LogLevel::kDebug); }

  // Lines are composed, so that the sanitizers see it, and thrown away.
  static void SetLogLevel(LogLevel level) {
    NetsdkLogSettings::Instance().SetLogParam(
        nullptr, [](void*, LogLevel, const char*) {}, level, false);
  }

  nexo::test::ManualClock clock_;
};

}  // namespace zorvnet
