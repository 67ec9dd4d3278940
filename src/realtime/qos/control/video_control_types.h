// What the parts of the video dynamic control share.

#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "realtime/common/media_types.h"
#include "realtime/common/rqse_log.h"
#include "realtime/qos/stream_type.h"

#define VDC_LOG(severity) RQSE_LOG(severity) << "[CC][VDC]"

namespace rtqos {

constexpr int32_t PixelCount(uint16_t width, uint16_t height) {
  return static_cast<int32_t>(std::min<int64_t>(int64_t{width} * height, INT32_MAX));
}

// The limits of one stream's encoder.
struct EncoderConfig {
  bool is_screen() const { return stream_kind == StreamType::kScreen; }
  int32_t max_pix() const { return PixelCount(max_w, max_h); }

  uint32_t ssrc = 0;
  std::string stream_label = {};
  StreamType stream_kind = StreamType::kLarge;
  VideoCodecType codec = VideoCodecType::kH264;
  uint32_t max_br = 0;
  uint32_t min_br = 0;
  uint16_t max_fps = 0;
  uint16_t max_w = 0;
  uint16_t max_h = 0;
  // The floor of five frames a second that a screen has. The send streams leave it off.
  bool framerate_floor_enabled = false;
};

// Values of the switch video_quality_mode.
enum VideoQualityMode { kBalanced = 0, kPreferSharpness = 1, kKeepResolution = 2 };

enum class AdaptReason { kQuality = 0, kCpu = 1, kBandwidth = 2 };

class AdaptationObserverInterface {
 public:
  virtual ~AdaptationObserverInterface() = default;
  virtual void AdaptUp(AdaptReason reason) = 0;
  virtual void AdaptDown(AdaptReason reason) = 0;
};

}  // namespace rtqos
