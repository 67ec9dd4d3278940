// The rules behind the QP range, the layers and the picture size that a stream is advised.

#pragma once

#include <cstdint>

#include "realtime/common/engine_shared_state.h"
#include "realtime/qos/control/encoder_advice.h"
#include "realtime/qos/control/video_control_types.h"

namespace rtqos {

struct PictureSize {
  bool operator==(const PictureSize&) const = default;
  int32_t pixels() const { return PixelCount(width, height); }

  uint16_t width = 0;
  uint16_t height = 0;
};

// Whichever of 1, 3/4, 1/2, 3/8, 1/4 ... times `full` comes nearest to `target_pixels`.
PictureSize ScaleToPixels(PictureSize full, int32_t target_pixels);

// A screen that runs slowly has too few frames for three temporal layers.
uint8_t GetSvcLayerNum(const EncoderConfig& config, uint16_t fps);

// Lets the QP rise further and faster while the network is poor. Control queue only.
class QpPolicy {
 public:
  // Both must outlive this.
  QpPolicy(const EncoderConfig& config, const EngineSharedState& state);

  // For each frame.
  void UpdateQpLimits(int32_t pixels, uint32_t current_bitrate_bps);
  void Advise(UpdateStatusResult& status) const;

 private:
  void InitQpLimits();

  const EncoderConfig& config_;
  const EngineSharedState& state_;
  uint8_t min_qp_ = 0;
  uint8_t max_qp_;
  bool same_min_max_qp_svc_ = true;
  bool fixed_camera_max_qp_ = false;  // The switch, as of the last InitQpLimits().
  bool network_good_ = true;
};

}  // namespace rtqos
