#pragma once

#include <cstdint>
#include <string>

namespace avcore {

inline constexpr int kAacLowComplexity = 2;
inline constexpr int kAacLowDelay = 23;

// The engine's configuration. The application interface fills it and checks the ranges; the engine
// keeps a copy and writes its later settings back into that. It has no lock of its own.
//
// The fields are spelled as they appear in the log.
struct LivePusherConfig {
  // Video. In quality modes 0 and 1 a preset replaces the frame rate and the three bitrates; see
  // core/quality_presets.h.
  int qualityMode = 0;
  int width = 720;
  int height = 1280;
  int videoEncodingWidht = 720;  // The encoded size, which follows the resolution steps.
  int videoEncodingHeight = 1280;
  int fps = 25;
  int minFps = 15;                // Below this, low performance is reported.
  int maxBitrate = 1500;          // kbit/s.
  int minBitrate = 300;           // kbit/s.
  int initialBitrate = 800;       // kbit/s.
  int videoGOPSize = 2;           // Seconds.
  int bFrames = 0;                // 1 allows them, in RTMP pushes.
  int encoderMode = 0;            // 0 hardware, otherwise software.
  int videoHardEncoderCodec = 0;  // 0 H.264, 1 H.265.

  // Camera and preview.
  int orientaion = 0;
  int captureParam = 0;
  int cameraPosition = 0;
  bool autoFocus = true;
  bool flash = false;
  float exposure = 0;
  bool pushMirror = true;
  bool previewMirror = true;
  int displayMode = 1;
  bool requireGLSharedContext = false;  // Set the renderer up at initialisation.

  // Sound.
  int audioSample = 32000;  // Hz.
  int audioChannel = 1;
  int audioEncoderProfile = kAacLowComplexity;
  int audioBitrate = 64000;  // bit/s.
  int audioScene = 1;
  int audioEncoderMode = 0;
  int audioFormat = 0;
  int audioSessionOperationRestriction = 0;
  bool useZorvPlayerForBGM = false;
  bool headSetOn = false;
  bool mute = false;
  int bgmVolume = -1;  // Negative until set.

  // What is pushed, and where it comes from.
  bool audioOnly = false;
  bool videoOnly = false;
  bool audioFromExternal = true;  // In stream mode the application supplies the sound too.
  int videoFormat = 0;            // Of the application's pictures.
  bool useSharpForScreenPush = true;
  bool iosScreenPusher = false;  // Video arrives already encoded.

  // Connection.
  int connectRetryCount = 15;
  int connectRetryInterval = 1000;  // Milliseconds.
  int sendDataTimeout = 3000;       // Milliseconds.
  int64_t ptsMaxDiff = 300;         // Milliseconds that sound may be sent ahead of video.
  int sendTimeoutLimit = 10;        // Time-outs in a row before one is reported.
  int sendQueueLimit = 200;         // Video packets that may wait before some are dropped.
  int sendQueueKeepCount = 40;
  int rtmpParam1 = 30;
  int rtmpParam2 = 1;

  // Bitrate control.
  bool enableBitrateControl = true;
  bool enableAutoResolution = false;
  int latestBitrateWindow = 3'000'000;  // Microseconds over which the sent bitrate is measured.
  int bitrateControlTimes = 3;          // Poor-network verdicts before one is reported.

  bool enableCrashHandler = true;
};

// The text that the engine logs at initialisation.
std::string DumpConfig(const LivePusherConfig& config);

// What the engine corrects in its copy before it applies the quality mode: low-delay AAC runs at
// 44100 Hz, and the encoded size starts as the capture size.
void NormalizeConfig(LivePusherConfig& config);

}  // namespace avcore
