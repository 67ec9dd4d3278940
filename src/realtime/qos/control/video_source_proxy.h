#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "realtime/qos/control/adaptive_resolution_framerate.h"
#include "realtime/qos/control/video_control_types.h"

namespace rtqos {

// The picture size and frame rate that a stream's source should have, and the steps by which they
// follow the bitrate. Control queue only.
class VideoSourceProxy {
 public:
  enum class Step { kDown = 0, kUpForQuality = 1, kUpForBandwidth = 2 };

  // Both must outlive this.
  VideoSourceProxy(const EncoderConfig& config, const AdaptiveResolutionAndFramerate& resolutions);
  ~VideoSourceProxy();
  VideoSourceProxy(const VideoSourceProxy&) = delete;
  VideoSourceProxy& operator=(const VideoSourceProxy&) = delete;

  // Starts again from the configured maxima.
  void Reset();
  void SetMaxFramerate(int32_t fps);
  // The size that the encoder really uses: steps start from there.
  void SetLastResolution(int32_t pixels);
  void SetTargetBitrate(uint32_t bps) { target_bitrate_bps_ = bps; }
  // For cameras: a screen keeps its size, and this returns false.
  bool AdaptResolutionAndFramerate(Step step, uint32_t bitrate_bps);
  // The frame rate that one more such step would lead to; nothing if it would not change the size.
  std::optional<int32_t> FramerateAfterAnother(Step step, uint32_t bitrate_bps) const;

  int32_t TargetPixels() const;
  int32_t TargetFramerate() const;
  std::string SourceInfoString() const;

 private:
  using Position = AdaptiveResolutionAndFramerate::Position;

  std::optional<int32_t> Take(Step step, uint32_t bitrate_bps, Position& position) const;

  const EncoderConfig& config_;
  const AdaptiveResolutionAndFramerate& resolutions_;
  int32_t target_pixel_count_ = 0;  // 0: no restriction.
  int32_t target_framerate_fps_ = 0;
  int32_t max_framerate_fps_ = 0;
  uint32_t target_bitrate_bps_ = 0;
  Position position_;
  bool cont_up_ = true;  // No step down yet, so there is no need for hysteresis.
};

// The smallest picture that the switches let a camera stream have.
int32_t LowestResolution();

}  // namespace rtqos
