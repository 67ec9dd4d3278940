/*
 * Gives frame kinds and video codecs explicit numbers; no codec is 0.
 */
#pragma once

namespace rtqos {

enum class FrameType {
  kEmpty = 0,
  kAudioSpeech = 1,
  kAudioComfortNoise = 2,
  kVideoKey = 3,
  kVideoDelta = 4,
};

enum class VideoCodecType { kGeneric = 1, kVp8 = 2, kVp9 = 3, kH264 = 4, kHevc = 5 };

}  // namespace rtqos
