#include "api/config_conversion.h"

#include <algorithm>
#include <string>

#include "api/errors.h"
#include "api/media_conversion.h"

namespace nexo::api {
namespace {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 4096;
// What the encoder takes: the largest picture of H.264's highest levels, 3072 x 3072.
constexpr int kMacroblockSide = 16;
constexpr int kMaxMacroblocks = 36'864;
constexpr int kMaxFps = 60;
constexpr int kMaxWaitMs = 60'000;

template <typename Value>
NexoLivePushError CheckOneOf(const std::string& field, Value value,
                             std::initializer_list<int> allowed) {
  const int number = static_cast<int>(value);
  if (std::ranges::find(allowed, number) != allowed.end()) return {};
  std::string text = field + " is " + std::to_string(number) + ", but must be one of";
  for (const int choice : allowed) text += " " + std::to_string(choice) + ",";
  text.back() = '.';
  return InvalidArgument(std::move(text));
}

NexoLivePushError Forbid(bool condition, const char* description) {
  return condition ? InvalidArgument(description) : NexoLivePushError{};
}

}  // namespace

NexoLivePushError CheckPixelFormat(const std::string& field, NexoPixelFormat format) {
  return CheckOneOf(field, format, {3, 4, 5, 7, 8});
}

namespace {

NexoLivePushError CheckVideo(const NexoLivePushConfig& config) {
  const bool front = config.cameraType == NexoCameraType::kFront;
  const bool uses_camera = !config.externMainStream && !config.audioOnly;
  return FirstOf({
      CheckOutputSize(config.width, config.height),
      CheckRange("fps", config.fps, 1, kMaxFps),
      CheckRange("minFps", config.minFps, 1, kMaxFps),
      CheckRange("videoEncodeGop", config.videoEncodeGop, 1, 10),
      CheckOneOf("qualityMode", config.qualityMode, {0, 1, 2}),
      CheckRange("targetVideoBitrate", config.targetVideoBitrate, kMinVideoKbps, kMaxVideoKbps),
      CheckRange("minVideoBitrate", config.minVideoBitrate, kMinVideoKbps,
                 config.targetVideoBitrate),
      config.initialVideoBitrate == 0
          ? NexoLivePushError{}
          : CheckRange("initialVideoBitrate", config.initialVideoBitrate, config.minVideoBitrate,
                       config.targetVideoBitrate),
      CheckOneOf("orientation", config.orientation, {0, 90, 180, 270}),
      CheckOneOf("previewDisplayMode", config.previewDisplayMode, {0, 1, 2}),
      CheckPixelFormat("externVideoFormat", config.externVideoFormat),
      CheckOneOf("cameraType", config.cameraType, {0, 1}),
      Forbid(uses_camera && front && config.frontCamera.empty(), "frontCamera is empty."),
      Forbid(uses_camera && !front && config.backCamera.empty(), "backCamera is empty."),
      Forbid(config.externVideoEncoded && !config.externMainStream,
             "externVideoEncoded needs externMainStream."),
  });
}

NexoLivePushError CheckAudio(const NexoLivePushConfig& config) {
  return FirstOf({
      CheckOneOf("audioSampleRate", config.audioSampleRate, {16000, 32000, 44100, 48000}),
      CheckRange("audioChannel", config.audioChannel, 1, 2),
      CheckRange("audioBitrate", config.audioBitrate, 8, 320),
      CheckOneOf("audioEncoderProfile", config.audioEncoderProfile, {2, 5, 23, 29}),
      CheckOneOf("audioScene", config.audioScene, {0, 1}),
  });
}

}  // namespace

NexoLivePushError CheckOutputSize(int width, int height) {
  if (auto error = FirstOf({CheckRange("width", width, kMinSide, kMaxSide),
                            CheckRange("height", height, kMinSide, kMaxSide),
                            Forbid(width % 2 != 0, "width must be even."),
                            Forbid(height % 2 != 0, "height must be even.")})) {
    return error;
  }
  const auto macroblocks = [](int side) { return (side + kMacroblockSide - 1) / kMacroblockSide; };
  const int count = macroblocks(width) * macroblocks(height);
  if (count <= kMaxMacroblocks) return {};
  return InvalidArgument("width x height is " + std::to_string(width) + " x " +
                         std::to_string(height) + ", " + std::to_string(count) +
                         " macroblocks, but the encoder takes at most " +
                         std::to_string(kMaxMacroblocks) + " (3072 x 3072).");
}

NexoLivePushError CheckConfig(const NexoLivePushConfig& config) {
  return FirstOf({
      Forbid(config.audioOnly && config.videoOnly, "audioOnly and videoOnly exclude each other."),
      CheckVideo(config),
      CheckAudio(config),
      CheckRange("connectRetryCount", config.connectRetryCount, 0, 100),
      CheckRange("connectRetryInterval", config.connectRetryInterval, 1, kMaxWaitMs),
      CheckRange("sendDataTimeout", config.sendDataTimeout, 1, kMaxWaitMs),
  });
}

avcore::LivePusherConfig ToEngineConfig(const NexoLivePushConfig& config) {
  constexpr int kSoftware = 1;
  return {.qualityMode = static_cast<int>(config.qualityMode),
          .width = config.width,
          .height = config.height,
          .fps = config.fps,
          .minFps = config.minFps,
          .maxBitrate = config.targetVideoBitrate,
          .minBitrate = config.minVideoBitrate,
          .initialBitrate = config.initialVideoBitrate != 0 ? config.initialVideoBitrate
                                                            : config.targetVideoBitrate,
          .videoGOPSize = config.videoEncodeGop,
          .encoderMode = kSoftware,
          .orientaion = config.orientation,
          .cameraPosition = static_cast<int>(config.cameraType),
          .autoFocus = config.autoFocus,
          .flash = config.flash,
          .pushMirror = config.pushMirror,
          .previewMirror = config.previewMirror,
          .displayMode = static_cast<int>(config.previewDisplayMode),
          .requireGLSharedContext = config.requireGLSharedContext,
          .audioSample = config.audioSampleRate,
          .audioChannel = config.audioChannel,
          .audioEncoderProfile = static_cast<int>(config.audioEncoderProfile),
          .audioBitrate = config.audioBitrate * 1000,
          .audioScene = static_cast<int>(config.audioScene),
          .audioEncoderMode = kSoftware,
          .audioOnly = config.audioOnly,
          .videoOnly = config.videoOnly,
          .audioFromExternal = config.audioFromExternal,
          .videoFormat = static_cast<int>(PipelineFormatOf(config.externVideoFormat)),
          .useSharpForScreenPush = config.enableNarrowbandAndHDForScreenPusher,
          .connectRetryCount = config.connectRetryCount,
          .connectRetryInterval = config.connectRetryInterval,
          .sendDataTimeout = config.sendDataTimeout,
          .enableBitrateControl = config.enableAutoBitrate,
          .enableAutoResolution = config.enableAutoResolution};
}

}  // namespace nexo::api
