#pragma once

#include <map>
#include <string>

#include "nexo/media.h"

namespace nexo {

enum class NexoQualityMode {
  // These two choose the frame rate and the three bitrates from a table, if one side of the picture
  // is 192, 240, 368, 480, 544, 720 or 1088. The configured ones are then ignored.
  kResolutionFirst = 0,  // 20 frames a second.
  kFluencyFirst = 1,     // 25 frames a second, at lower bitrates.
  kCustom = 2,
};

enum class NexoCameraType { kFront = 0, kBack = 1 };

// How the picture is placed in a preview of another shape.
enum class NexoDisplayMode { kStretch = 0, kFit = 1, kFill = 2 };

enum class NexoAacProfile {
  kLowComplexity = 2,
  kHighEfficiency = 5,
  kLowDelay = 23,  // Always runs at 44100 Hz.
  kHighEfficiencyV2 = 29,
};

enum class NexoAudioScene {
  kDefault = 0,
  kVoice = 1,  // Noise suppression starts switched on.
};

// What is pushed, and how. `NexoLivePusher::initWithConfig` checks the ranges given here.
struct NexoLivePushConfig {
  // ---- Sources ----

  // "/dev/videoN", a Y4M file (looped), or "pattern" for a moving test picture.
  std::string frontCamera = "/dev/video0";
  std::string backCamera = {};
  NexoCameraType cameraType = NexoCameraType::kFront;  // The one to start with.
  // "alsa:NAME", a WAV file (looped), "tone" or "silence".
  std::string microphone = "alsa:default";
  // Plays the background music and the ear-back: "alsa:NAME", a WAV file to write, or "null".
  std::string speaker = "null";

  bool audioOnly = false;
  bool videoOnly = false;

  // The application supplies the media, through the pusher's `send…` calls, in place of the camera.
  bool externMainStream = false;
  // These four apply with `externMainStream` only.
  NexoPixelFormat externVideoFormat = NexoPixelFormat::kI420;
  bool externVideoEncoded = false;                   // The video is H.264 already.
  bool audioFromExternal = true;                     // If false, the microphone is used.
  bool enableNarrowbandAndHDForScreenPusher = true;  // Sharpens the picture, which suits text.

  // ---- Video: H.264 ----

  int width = 1280;  // Even, from 16 to 4096.
  int height = 720;
  int fps = 20;            // 1 to 60.
  int minFps = 15;         // Low performance is reported if the load forces the rate below this.
  int videoEncodeGop = 2;  // Seconds between key frames, 1 to 10.
  NexoQualityMode qualityMode = NexoQualityMode::kCustom;

  // In kbit/s, from 10 to 100000. The bitrate moves between the minimum and the target.
  int targetVideoBitrate = 800;
  int minVideoBitrate = 200;
  int initialVideoBitrate = 0;        // 0 starts at the target.
  bool enableAutoBitrate = true;      // Follow the network.
  bool enableAutoResolution = false;  // Also shrink the picture. Needs a quality table.

  int orientation = 0;  // Degrees clockwise by which the source is turned: 0, 90, 180 or 270.
  bool pushMirror = false;
  bool previewMirror = false;
  NexoDisplayMode previewDisplayMode = NexoDisplayMode::kFit;
  bool autoFocus = true;
  bool flash = false;
  // Makes the OpenGL context at initialisation rather than with the preview, so that the
  // application can share it early; see `NexoLivePusherInfoDelegate::onGLContextReady`.
  bool requireGLSharedContext = false;

  // ---- Sound: AAC ----

  int audioSampleRate = 48000;  // 16000, 32000, 44100 or 48000.
  int audioChannel = 1;         // 1 or 2.
  int audioBitrate = 64;        // kbit/s, 8 to 320.
  NexoAacProfile audioEncoderProfile = NexoAacProfile::kLowComplexity;
  NexoAudioScene audioScene = NexoAudioScene::kDefault;

  // ---- Connection ----

  int connectRetryCount = 5;        // Attempts after a connection is lost, 0 to 100.
  int connectRetryInterval = 1000;  // Milliseconds between them, 1 to 60000.
  int sendDataTimeout = 3000;       // Milliseconds, 1 to 60000.

  // The application's own labels for this push. The entry "traceId" goes into event reports.
  std::map<std::string, std::string> businessInfo = {};
};

}  // namespace nexo
