/*
 * Writes the configuration as one line of log text and corrects the engine's copy before use. The
 * dump holds a selection of the fields: `minFps` and `audioBitrate`, for example, are not in it,
 * so a field's absence from the log says nothing about its value. A new field appears there only
 * if a line is added for it.
 */
#include "core/live_pusher_config.h"

#include <sstream>
#include <utility>

namespace avcore {
namespace {

constexpr int kLowDelaySampleRate = 44100;

}  // namespace

std::string DumpConfig(const LivePusherConfig& config) {
  std::ostringstream text;
  text << "live.pusher.config.obj[" << &config << "]:{";
  // The separator lives in the lambda, which is why it is mutable. `std::exchange` returns the old
  // text and stores a comma, so only the first field has none before it: "qualityMode=0,
  // videoEncodingWidht=720". Flags print as 1 or 0.
  auto add = [&, separator = ""](const char* name, auto value) mutable {
    text << std::exchange(separator, ", ") << name << "=" << value;
  };
  add("qualityMode", config.qualityMode);
  add("videoEncodingWidht", config.videoEncodingWidht);
  add("videoEncodingHeight", config.videoEncodingHeight);
  add("width", config.width);
  add("height", config.height);
  add("fps", config.fps);
  add("maxBitrate", config.maxBitrate);
  add("minBitrate", config.minBitrate);
  add("initialBitrate", config.initialBitrate);
  add("videoGOPSize", config.videoGOPSize);
  add("audioSample", config.audioSample);
  add("audioChannel", config.audioChannel);
  add("connectRetryCount", config.connectRetryCount);
  add("connectRetryInterval", config.connectRetryInterval);
  add("orientaion", config.orientaion);
  add("cameraPosition", config.cameraPosition);
  add("encoderMode", config.encoderMode);
  add("pushMirror", config.pushMirror);
  add("previewMirror", config.previewMirror);
  add("audioOnly", config.audioOnly);
  add("autoFocus", config.autoFocus);
  add("flash", config.flash);
  add("videoFormat", config.videoFormat);
  add("audioFormat", config.audioFormat);
  add("exposure", config.exposure);
  add("enableBitrateControl", config.enableBitrateControl);
  add("enableAutoResolution", config.enableAutoResolution);
  add("displayMode", config.displayMode);
  add("videoHardEncoderCodec", config.videoHardEncoderCodec);
  add("useZorvPlayerForBGM", config.useZorvPlayerForBGM);
  add("bFrames", config.bFrames);
  add("useSharpForScreenPush", config.useSharpForScreenPush);
  add("enableCrashHandler", config.enableCrashHandler);
  text << "}";
  return text.str();
}

void NormalizeConfig(LivePusherConfig& config) {
  // Replaces whatever rate was set: with the low-delay profile 32000 becomes 44100, with another
  // profile it stays 32000.
  if (config.audioEncoderProfile == kAacLowDelay) config.audioSample = kLowDelaySampleRate;
  // Discards any encoded size that was filled in. Calling this again later would also undo the
  // resolution steps taken since.
  config.videoEncodingWidht = config.width;
  config.videoEncodingHeight = config.height;
}

}  // namespace avcore
