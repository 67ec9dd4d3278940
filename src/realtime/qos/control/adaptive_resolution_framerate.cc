/*
 * Converts between bitrates and picture sizes with two tables of bits per frame. One table is
 * interpolated and serves steps in both directions; the other is a ladder of fixed sizes, used for
 * upward steps and for its own estimate of bits. A bitrate is compared with a table entry
 * multiplied by an assumed frame rate, and the resulting size is raised to the configured minimum.
 * The caller owns the Position, which the step methods change only when they return a size.
 */
#include "realtime/qos/control/adaptive_resolution_framerate.h"

#include <algorithm>
#include <array>

#include "realtime/common/gray_switches.h"
#include "realtime/qos/control/video_control_types.h"

namespace rtqos {
namespace {

using Position = AdaptiveResolutionAndFramerate::Position;

// In both tables pixels and bits must rise together from entry to entry, since the searches go by
// either column and expect ascending order.
struct FrameCost {
  int32_t pixels;
  uint32_t bits;
};

// Read with interpolation.
constexpr auto kFrameCosts = std::to_array<FrameCost>({
    {36'864, 2'000},     {61'440, 3'000},     {76'800, 4'000},      {103'680, 5'300},
    {135'424, 6'000},    {176'640, 8'000},    {235'520, 16'500},    {307'200, 22'000},
    {407'040, 29'000},   {486'400, 36'000},   {522'240, 38'000},    {691'200, 50'000},
    {949'760, 64'000},   {1'228'800, 72'000}, {1'459'200, 75'000},  {1'566'720, 80'000},
    {1'920'000, 87'000}, {2'337'280, 94'000}, {2'764'800, 100'000},
});

// Each size is used up to so many bits a frame.
constexpr auto kLadder = std::to_array<FrameCost>({
    {20'480, 5'000},
    {76'800, 8'000},
    {176'640, 11'000},
    {307'200, 15'000},
    {407'040, 18'000},
    {486'400, 22'000},
    {522'240, 25'000},
    {691'200, 32'000},
    {949'760, 36'000},
    {1'228'800, 38'000},
    {1'459'200, 40'000},
    {1'566'720, 44'000},
    {1'920'000, 47'000},
    {2'337'280, 50'000},
});
// Stands in for the step below the smallest size, which has none.
constexpr uint32_t kLeastLadderBits = 1'000;

// By the switch enable_video_birate_perframe_ratio.
constexpr std::array kCostScales{1.0, 0.8, 0.7, 0.5, 1.2, 1.3, 1.5, 1.6};

// The interpolated lookup goes no lower than this, so a minimum set below 20,480 pixels has no
// effect there.
constexpr int32_t kSmallestPixels = kLadder.front().pixels;
constexpr int64_t kUpStepDelayMs = 4'000;

// Needs x0 and x1 to differ.
double Interpolate(double x, double x0, double x1, double y0, double y1) {
  return y0 + (y1 - y0) * ((x - x0) / (x1 - x0));
}

// Finds the two entries whose bitrates enclose the given one. At 15 fps and 900,000 bit/s these
// are 750,000 (691,200 pixels) and 960,000 (949,760 pixels), which gives 875,885 pixels. Below or
// at the first entry the result is the smallest size, above the last it is kMaxPixels.
int32_t BitrateToResolution(uint32_t bitrate_bps, float fps) {
  const auto bitrate_of = [fps](const FrameCost& cost) {
    return static_cast<uint32_t>(fps * static_cast<float>(cost.bits));
  };
  const auto upper = std::ranges::lower_bound(kFrameCosts, bitrate_bps, {}, bitrate_of);
  if (upper == kFrameCosts.begin()) return kSmallestPixels;
  if (upper == kFrameCosts.end()) return AdaptiveResolutionAndFramerate::kMaxPixels;
  // The entry below costs strictly less than the bitrate and the upper one at least as much, so
  // the interpolation cannot divide by zero, not even at 0 fps, where the search ends at one of
  // the two returns above.
  const FrameCost& lower = upper[-1];
  return static_cast<int32_t>(
      Interpolate(bitrate_bps, bitrate_of(lower), bitrate_of(*upper), lower.pixels, upper->pixels));
}

std::optional<int32_t> StepUp(int32_t pixels, int64_t now_ms, Position& position) {
  // Exactly 4,000 ms after a step down is still too early. A step up leaves lowered_at_ms alone,
  // so steps up do not delay one another.
  if (pixels <= position.pixels || now_ms - position.lowered_at_ms <= kUpStepDelayMs) {
    return std::nullopt;
  }
  return position.pixels = pixels;
}

}  // namespace

AdaptiveResolutionAndFramerate::AdaptiveResolutionAndFramerate() {
  VDC_LOG(LS_INFO) << " AdaptiveResolutionAndFramerate object " << this;
}

AdaptiveResolutionAndFramerate::~AdaptiveResolutionAndFramerate() {
  VDC_LOG(LS_INFO) << "~AdaptiveResolutionAndFramerate() object " << this;
}

void AdaptiveResolutionAndFramerate::SetNormalUpFrameRate(int32_t fps) {
  normal_up_framerate_ = fps;
  VDC_LOG(LS_INFO) << " SetNormalUpFrameRate " << fps << " object " << this;
}

void AdaptiveResolutionAndFramerate::SetNormalDownFrameRate(int32_t fps) {
  normal_down_framerate_ = fps;
  VDC_LOG(LS_INFO) << " SetNormalDownFrameRate " << fps << " object " << this;
}

void AdaptiveResolutionAndFramerate::SetLowestResolution(int32_t pixels) {
  lowest_resolution_ = pixels;
  VDC_LOG(LS_INFO) << " SetLowestResolution " << pixels << " object " << this;
}

void AdaptiveResolutionAndFramerate::SetFrameRatio(float ratio) {
  frame_ratio_ = std::clamp(ratio, 0.f, 1.f);
  VDC_LOG(LS_INFO) << " SetFrameRatio " << ratio << " frame_ratio_ " << frame_ratio_ << " object "
                   << this;
}

int32_t AdaptiveResolutionAndFramerate::ResolutionForBitrate(uint32_t bitrate_bps) const {
  // A smaller ratio acts like a lower frame rate. At 15 fps and 600,000 bit/s, a ratio of 1 gives
  // 550,400 pixels and a ratio of 0.8 gives 691,200.
  const float fps = static_cast<float>(normal_up_framerate_) * frame_ratio_;
  return std::max(BitrateToResolution(bitrate_bps, fps), lowest_resolution_);
}

std::optional<int32_t> AdaptiveResolutionAndFramerate::UpResolution(uint32_t bitrate_bps,
                                                                    int64_t now_ms,
                                                                    Position& position) const {
  return StepUp(ResolutionForBitrate(bitrate_bps), now_ms, position);
}

std::optional<int32_t> AdaptiveResolutionAndFramerate::UpResolutionByLadder(
    uint32_t bitrate_bps, int64_t now_ms, Position& position) const {
  // Takes the first step whose limit is not below the bitrate. At 15 fps, ratio 1 and 500,000
  // bit/s that is 949,760 pixels, where the interpolated table gives about 456,000. Beyond the
  // last step it is kMaxPixels.
  const auto step = std::ranges::find_if(kLadder, [&](const FrameCost& cost) {
    return static_cast<float>(normal_up_framerate_ * cost.bits) * frame_ratio_ >=
           static_cast<float>(bitrate_bps);
  });
  const int32_t pixels = step != kLadder.end() ? step->pixels : kMaxPixels;
  return StepUp(std::max(pixels, lowest_resolution_), now_ms, position);
}

std::optional<int32_t> AdaptiveResolutionAndFramerate::DownResolution(uint32_t bitrate_bps,
                                                                      int64_t now_ms,
                                                                      Position& position) const {
  // The frame ratio plays no part here. With the default rates and ratio 1, a picture of 691,200
  // pixels shrinks below 500,000 bit/s and grows above 750,000.
  const auto fps = static_cast<float>(normal_down_framerate_);
  const int32_t pixels = std::max(BitrateToResolution(bitrate_bps, fps), lowest_resolution_);
  if (pixels >= position.pixels) return std::nullopt;
  // Recording the time starts the wait that StepUp() enforces.
  position = {pixels, now_ms};
  return pixels;
}

uint32_t AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(int32_t pixels) {
  const auto upper = std::ranges::lower_bound(kFrameCosts, pixels, {}, &FrameCost::pixels);
  // Sizes outside the table take the bits of its nearest end.
  if (upper == kFrameCosts.begin()) return kFrameCosts.front().bits;
  if (upper == kFrameCosts.end()) return kFrameCosts.back().bits;
  const FrameCost& lower = upper[-1];
  // For 921,600 pixels: 50,000 + 14,000 * 230,400 / 258,560 = 62,475 bits.
  const auto bits = static_cast<uint32_t>(
      Interpolate(pixels, lower.pixels, upper->pixels, lower.bits, upper->bits));
  VDC_LOG(LS_INFO) << " ResolutionToBitratePerFrame  in_pixel_count " << pixels
                   << " in_lower_pixels " << lower.pixels << " in_upper_pixels " << upper->pixels
                   << " in_lower_bitrate " << lower.bits << " in_upper_bitrate " << upper->bits
                   << " out_ratio "
                   << static_cast<double>(pixels - lower.pixels) / (upper->pixels - lower.pixels)
                   << " out_up_pixels " << pixels - lower.pixels << " out_down_pixels "
                   << upper->pixels - lower.pixels << " out_up_bitrate " << upper->bits - lower.bits
                   << " out_lower_bitrate " << lower.bits << " out_bitrate_perframe " << bits;

  // A negative switch value becomes a huge index and, like one above 7, leaves the bits unscaled.
  // A value of 1 turns 62,475 into 49,980.
  const auto scale = static_cast<size_t>(Gray().enable_video_birate_perframe_ratio);
  return scale < kCostScales.size() ? static_cast<uint32_t>(bits * kCostScales[scale]) : bits;
}

// A size needs what it takes to leave the step below it.
uint32_t AdaptiveResolutionAndFramerate::LadderBitratePerFrame(int32_t pixels) {
  // For 691,200 pixels the step below is 522,240, so the answer is 25,000. A size beyond the last
  // step gets that step's 50,000.
  const auto step = std::ranges::lower_bound(kLadder, pixels, {}, &FrameCost::pixels);
  return step == kLadder.begin() ? kLeastLadderBits : step[-1].bits;
}

}  // namespace rtqos
