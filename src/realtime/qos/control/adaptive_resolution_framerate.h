#pragma once

#include <cstdint>
#include <optional>

namespace rtqos {

// Which picture size a bitrate can carry, and how many bits a picture of some size needs. Sizes are
// pixel counts. Stepping down assumes a lower frame rate than stepping up, which leaves a band of
// bitrates in which the size stays. Control queue only.
class AdaptiveResolutionAndFramerate {
 public:
  static constexpr int32_t kMaxPixels = 1920 * 1440;

  // The size in use, and when it was last lowered.
  struct Position {
    int32_t pixels = 0;
    int64_t lowered_at_ms = 0;
  };

  AdaptiveResolutionAndFramerate();
  ~AdaptiveResolutionAndFramerate();
  AdaptiveResolutionAndFramerate(const AdaptiveResolutionAndFramerate&) = delete;
  AdaptiveResolutionAndFramerate& operator=(const AdaptiveResolutionAndFramerate&) = delete;

  void SetNormalUpFrameRate(int32_t fps);
  void SetNormalDownFrameRate(int32_t fps);
  void SetLowestResolution(int32_t pixels);
  // From 0 to 1: a more efficient encoder steps up at that share of the usual bitrates.
  void SetFrameRatio(float ratio);

  // Each moves `position` and returns the new size, or returns nothing. A step up must wait four
  // seconds after a step down. The ladder is the bolder rule, for when the QP shows room to spare.
  std::optional<int32_t> UpResolution(uint32_t bitrate_bps, int64_t now_ms,
                                      Position& position) const;
  std::optional<int32_t> UpResolutionByLadder(uint32_t bitrate_bps, int64_t now_ms,
                                              Position& position) const;
  std::optional<int32_t> DownResolution(uint32_t bitrate_bps, int64_t now_ms,
                                        Position& position) const;
  int32_t ResolutionForBitrate(uint32_t bitrate_bps) const;

  // Never 0.
  static uint32_t ResolutionToBitratePerFrame(int32_t pixels);
  static uint32_t LadderBitratePerFrame(int32_t pixels);

 private:
  int32_t normal_up_framerate_ = 15;
  int32_t normal_down_framerate_ = 10;
  int32_t lowest_resolution_ = 128 * 128;
  float frame_ratio_ = 1;
};

}  // namespace rtqos
