#include "h264/encoder/params/pusher_settings.h"

#include "h264/encoder/params/presets.h"

namespace h264 {

SvcEncodeParamExt PusherEncodeParams(const PusherStream& stream) {
  SvcEncodeParamExt param;
  param.iUsageType = stream.screen_content ? USAGE_SCREEN_CONTENT : USAGE_CAMERA;
  param.iPicWidth = stream.width;
  param.iPicHeight = stream.height;
  param.fMaxFrameRate = param.sSpatialLayers[0].fFrameRate = stream.frame_rate;
  param.iTargetBitrate = stream.bitrate;
  param.iRCMode = RC_BITRATE_MODE;
  param.uiIntraPeriod = stream.key_frame_interval;
  // FLV sends the parameter sets once, ahead of the stream.
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  param.iEntropyCodingModeFlag = 1;
  ApplyEncodingPreset(param, kFastestPreset);
  return param;
}

}  // namespace h264
